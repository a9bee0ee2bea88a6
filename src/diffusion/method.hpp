// The process of a conditional diffusion or flow-matching model: a score
// model (noising SDE, what the regressor predicts, whether it sees the noise
// level, how training times are drawn) or flow matching (probability path,
// time sampling, integrator), with the rules every configuration and every
// loaded model must meet. Times run over [1e-5, 1]: 1 is pure noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "error/error.hpp"

namespace kelvara::diffusion {

// The data end and the noise end of every time grid.
inline constexpr double kTimeMin = 1e-5;
inline constexpr double kTimeMax = 1.0;

struct VarianceExploding {
  double sigma_min = 0.0;
  double sigma_max = 0.0;
};
struct VariancePreserving {
  double beta_min = 0.0;
  double beta_max = 0.0;
};
struct SubVariancePreserving {
  double beta_min = 0.0;
  double beta_max = 0.0;
};
using Sde = std::variant<VarianceExploding, VariancePreserving, SubVariancePreserving>;

// The regressor predicts the negated noise, or the EDM-preconditioned
// denoiser output.
struct NoisePrediction {};
struct Edm {
  double sigma_data = 0.0;
};
using Parameterization = std::variant<NoisePrediction, Edm>;

struct UniformTimes {};
// ln sigma(t) (or ln s(t)) normal with this mean and deviation.
struct LogNoiseNormal {
  double mean = 0.0;
  double std = 0.0;
};
struct TimeSampling {
  std::variant<UniformTimes, LogNoiseNormal> kind;

  bool is_uniform() const { return std::holds_alternative<UniformTimes>(kind); }
  Status validate() const;
};

struct LinearPath {};
struct TrigonometricPath {};
struct VariancePreservingPath {
  double beta_min = 0.0;
  double beta_max = 0.0;
};
using FlowPath = std::variant<LinearPath, TrigonometricPath, VariancePreservingPath>;

enum class OdeSolver : std::uint8_t { Euler, Heun };

struct ScoreConfig {
  Sde sde;
  Parameterization parameterization;
  bool noise_level_feature = false;  // the regressor also gets ln sigma(t)
  TimeSampling time_sampling;
};

struct FlowMatchingConfig {
  FlowPath path;
  TimeSampling time_sampling;
  OdeSolver solver = OdeSolver::Euler;
};

struct Method {
  std::variant<ScoreConfig, FlowMatchingConfig> kind;

  const ScoreConfig* score() const { return std::get_if<ScoreConfig>(&kind); }
  const FlowMatchingConfig* flow() const { return std::get_if<FlowMatchingConfig>(&kind); }
  const TimeSampling& time_sampling() const;

  // Input columns the regressor gets after the noised targets and the
  // features: the time, and ln sigma(t) for a score model that asks for it.
  std::size_t extra_columns() const;

  // The schedule's bounds, its quantities at both ends of the time range, and
  // the time sampling.
  Status validate() const;
};

// A schedule's bounds, refused under `key`: both positive and finite, the
// minimum strictly below the maximum.
Status check_schedule(std::string_view key, double min, double max);

}  // namespace kelvara::diffusion
