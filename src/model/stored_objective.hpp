// The flat record of every objective parameter that model files store beside
// the objective's name, with the defaults that fill what a file omits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/model_objective.hpp"
#include "objective/distributional/family.hpp"
#include "objective/enums.hpp"

namespace kelvara::model {

// The field names, in the order the files write them (JSON keys, and section
// names after "objective.").
inline constexpr std::array<std::string_view, 12> kStoredObjectiveParamNames{
    "scale_pos_weight",
    "max_delta_step",
    "tweedie_variance_power",
    "huber_slope",
    "lambdarank_num_pair_per_sample",
    "quantile_alpha",
    "expectile_alpha",
    "aft_loss_distribution",
    "aft_loss_distribution_scale",
    "dist_gradient",
    "dist_split_direction",
    "distribution",
};

// Fields in the order of kStoredObjectiveParamNames.
struct StoredObjectiveParams {
  double scale_pos_weight = 1.0;
  // The step bound of training; kept beside the objective, never part of it.
  double max_delta_step = 0.0;
  double tweedie_variance_power = 1.5;
  double huber_slope = 1.0;
  std::uint64_t lambdarank_num_pair_per_sample = 32;
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  objective::AftDistribution aft_loss_distribution = objective::AftDistribution::Normal;
  double aft_loss_distribution_scale = 1.0;
  objective::DistGradient dist_gradient = objective::DistGradient::Fisher;
  objective::DistSplitDirection dist_split_direction = objective::DistSplitDirection::Random;
  // The family a "dist:*" name implies; none for every other objective.
  std::optional<objective::DistFamily> distribution;

  // The record to save for a model objective and the model's step bound.
  static StoredObjectiveParams of(const ModelObjective& objective, double max_delta_step);
  // What a file that names `name` and stores nothing else means.
  static StoredObjectiveParams defaults_for(std::string_view name);

  friend bool operator==(const StoredObjectiveParams&, const StoredObjectiveParams&) = default;
};

// The record as a document may hold it: each field present or not.
struct PartialStoredObjectiveParams {
  std::optional<double> scale_pos_weight;
  std::optional<double> max_delta_step;
  std::optional<double> tweedie_variance_power;
  std::optional<double> huber_slope;
  std::optional<std::uint64_t> lambdarank_num_pair_per_sample;
  std::optional<std::vector<double>> quantile_alpha;
  std::optional<std::vector<double>> expectile_alpha;
  std::optional<objective::AftDistribution> aft_loss_distribution;
  std::optional<double> aft_loss_distribution_scale;
  std::optional<objective::DistGradient> dist_gradient;
  std::optional<objective::DistSplitDirection> dist_split_direction;
  // Outer: whether the key is present; inner: a family, or an explicit "no family".
  std::optional<std::optional<objective::DistFamily>> distribution;

  // Present fields as given, absent ones from `StoredObjectiveParams::defaults_for(name)`.
  StoredObjectiveParams complete(std::string_view name) const;
};

}  // namespace kelvara::model
