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
#include "objective/param_list.hpp"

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

// Every objective parameter of an objective with its default, as configurations
// and model files carry them (the objective's own rows of param_list.hpp).
#define KELVARA_OBJECTIVE_PART_FIELD(field, type, fallback, scope, ...)                            \
  KELVARA_OBJECTIVE_PARAM_IN_PARTS_##scope(KELVARA_OBJECTIVE_PARAM_PART_TYPE_##scope(type) field = \
                                               KELVARA_OBJECTIVE_PART_INIT_##scope(fallback);)
#define KELVARA_OBJECTIVE_PART_INIT_Own(fallback) fallback
#define KELVARA_OBJECTIVE_PART_INIT_OwnOrUnset(fallback) std::nullopt
#define KELVARA_OBJECTIVE_PART_INIT_Layout(fallback) fallback
struct ObjectiveParts {
  KELVARA_OBJECTIVE_PARAMS(KELVARA_OBJECTIVE_PART_FIELD)
};
#undef KELVARA_OBJECTIVE_PART_FIELD
#undef KELVARA_OBJECTIVE_PART_INIT_Own
#undef KELVARA_OBJECTIVE_PART_INIT_OwnOrUnset
#undef KELVARA_OBJECTIVE_PART_INIT_Layout

}  // namespace kelvara::objective
