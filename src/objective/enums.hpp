// The one-byte choices of the AFT and distributional objectives, each read and
// written by its lower-case name.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "objective/enum_names.hpp"

namespace kelvara::objective {

// Noise distribution of the accelerated-failure-time model.
enum class AftDistribution : std::uint8_t { Normal, Logistic, Extreme };
// Second-order quantity of the distributional gradients.
enum class DistGradient : std::uint8_t { Fisher, Hessian, Natural };
// How the distributional objectives pick the gradient that shapes the trees.
enum class DistSplitDirection : std::uint8_t { Random, Cyclic, All };

inline constexpr std::array<std::string_view, 3> kAftDistributionNames{"normal", "logistic", "extreme"};
inline constexpr std::array<std::string_view, 3> kDistGradientNames{"fisher", "hessian", "natural"};
inline constexpr std::array<std::string_view, 3> kDistSplitDirectionNames{"random", "cyclic", "all"};

template <>
inline constexpr std::span<const std::string_view> kNames<AftDistribution> = kAftDistributionNames;
template <>
inline constexpr std::span<const std::string_view> kNames<DistGradient> = kDistGradientNames;
template <>
inline constexpr std::span<const std::string_view> kNames<DistSplitDirection> = kDistSplitDirectionNames;

// Written as a JSON string holding the name.
void to_json(nlohmann::json& out, AftDistribution value);
void to_json(nlohmann::json& out, DistGradient value);
void to_json(nlohmann::json& out, DistSplitDirection value);

}  // namespace kelvara::objective
