// The families of the distributional objectives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "objective/enum_names.hpp"

namespace kelvara::objective {

enum class DistFamily : std::uint8_t { Normal, LogNormal, Gamma, Poisson, NegativeBinomial };

// Serialised names (model files) and objective names, in value order.
inline constexpr std::array<std::string_view, 5> kDistFamilyNames{"normal", "log_normal", "gamma", "poisson",
                                                                  "negative_binomial"};
inline constexpr std::array<std::string_view, 5> kDistObjectiveNames{"dist:normal", "dist:lognormal", "dist:gamma",
                                                                     "dist:poisson", "dist:negbinomial"};

template <>
inline constexpr std::span<const std::string_view> kNames<DistFamily> = kDistFamilyNames;

inline std::string_view objective_name(DistFamily family) {
  return kDistObjectiveNames[static_cast<std::size_t>(family)];
}

// The family of a "dist:*" objective name; none for any other text.
inline std::optional<DistFamily> family_from_objective(std::string_view objective) {
  if (auto i = find_name(kDistObjectiveNames, objective)) return static_cast<DistFamily>(*i);
  return std::nullopt;
}

// Written as a JSON string holding the serialised name.
void to_json(nlohmann::json& out, DistFamily family);

}  // namespace kelvara::objective
