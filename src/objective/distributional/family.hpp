// The families of the distributional objectives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

// True for the families on the integers (Poisson, negative binomial).
inline bool is_count(DistFamily family) {
  return family == DistFamily::Poisson || family == DistFamily::NegativeBinomial;
}

// Every exponential of a margin is taken of the margin clamped to [-30, 30].
double exp_margin(double margin);

// One predicted distribution: normal (μ, σ), log-normal (μ, σ of ln y), gamma
// (mean m, shape k), Poisson (λ; p2 unused) or negative binomial (mean μ, size r).
struct Dist {
  DistFamily family = DistFamily::Normal;
  double p1 = 0.0;
  double p2 = 0.0;

  // [p1] for Poisson, [p1, p2] otherwise.
  std::vector<double> params() const;
  // P(X <= x).
  double cdf(double x) const;
  // Log density, or for the count families the log probability mass.
  double log_prob(double x) const;
  // The continuous ranked probability score at the observation y.
  double crps(double y) const;
  // The p-quantile; for the count families the smallest integer k >= 0 with cdf(k) >= p.
  double quantile(double p) const;
  // Mean and standard deviation.
  std::pair<double, double> mean_sd() const;
};

// The diagonal Fisher information (I1, I2) with respect to the margins that
// the trees learn (one margin for Poisson, two otherwise).
std::pair<double, double> fisher(DistFamily family, std::span<const double> margins);

}  // namespace kelvara::objective
