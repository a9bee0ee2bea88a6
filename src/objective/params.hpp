// Validated objective parameters and the flat record of every objective
// parameter with its default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "objective/enums.hpp"

namespace kelvara::objective {

// Weight of the positive class (or scale of the positive labels).
struct RegLoss {
  double scale_pos_weight = 1.0;
  static Result<RegLoss> make(double scale_pos_weight);
};

struct PseudoHuber {
  double huber_slope = 1.0;
  static Result<PseudoHuber> make(double huber_slope);
};

// The power is kept as given; the loss narrows it to f32.
struct Tweedie {
  double variance_power = 1.5;
  static Result<Tweedie> make(double variance_power);
};

struct Multiclass {
  std::uint64_t num_class = 0;
  static Result<Multiclass> make(std::uint64_t num_class);
};

struct LambdaRank {
  std::uint64_t num_pair_per_sample = 32;
  static Result<LambdaRank> make(std::uint64_t num_pair_per_sample);
};

// Levels are checked in their f32 form but kept as given.
struct Quantiles {
  std::vector<double> levels;
  static Result<Quantiles> make(double level);
  static Result<Quantiles> make(std::span<const double> levels);
};

struct Expectiles {
  std::vector<double> levels;
  static Result<Expectiles> make(std::span<const double> levels);
};

struct Aft {
  AftDistribution distribution = AftDistribution::Normal;
  double scale = 1.0;
  static Result<Aft> make(AftDistribution distribution, double scale);
};

// The shared check of quantile and expectile levels; the levels narrowed to f32.
Result<std::vector<float>> validate_alphas(std::string_view key, std::span<const double> levels);

// Every objective parameter with its default, as configurations and model files carry them.
struct ObjectiveParts {
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  std::uint64_t num_class = 0;
  double scale_pos_weight = 1.0;
  double tweedie_variance_power = 1.5;
  double huber_slope = 1.0;
  std::uint64_t lambdarank_num_pair_per_sample = 32;
  double aft_loss_distribution_scale = 1.0;
  AftDistribution aft_loss_distribution = AftDistribution::Normal;
  DistGradient dist_gradient = DistGradient::Fisher;
  std::optional<DistSplitDirection> dist_split_direction;
};

}  // namespace kelvara::objective
