#include "model/stored_objective.hpp"

#include <utility>
#include <variant>

#include "objective/construct.hpp"
#include "objective/params.hpp"

namespace kelvara::model {
namespace {

using objective::DistFamily;
using objective::ObjectiveParts;

// The stored form of a parameter record; the step bound and family are the caller's.
StoredObjectiveParams from_parts(const ObjectiveParts& parts) {
  StoredObjectiveParams out;
  out.scale_pos_weight = parts.scale_pos_weight;
  out.tweedie_variance_power = parts.tweedie_variance_power;
  out.huber_slope = parts.huber_slope;
  out.lambdarank_num_pair_per_sample = parts.lambdarank_num_pair_per_sample;
  out.quantile_alpha = parts.quantile_alpha;
  out.expectile_alpha = parts.expectile_alpha;
  out.aft_loss_distribution = parts.aft_loss_distribution;
  out.aft_loss_distribution_scale = parts.aft_loss_distribution_scale;
  out.dist_gradient = parts.dist_gradient;
  // Files have no "unset": an unset direction is the default one.
  out.dist_split_direction = parts.dist_split_direction.value_or(objective::DistSplitDirection::Random);
  return out;
}

// The step bound training resolves for an unset max_delta_step; only the exact
// name "count:poisson" has one.
double default_max_delta_step(std::string_view name) {
  if (name != "count:poisson") return 0.0;
  const auto poisson = objective::Objective::from_payload(objective::ObjectiveKind::CountPoisson, std::monostate{});
  return objective::default_max_delta_step(*poisson);
}

}  // namespace

StoredObjectiveParams StoredObjectiveParams::of(const ModelObjective& objective, double max_delta_step) {
  const auto* built_in = objective.objective();
  auto out = built_in ? from_parts(built_in->parts()) : defaults_for(objective.name());
  out.distribution = objective::family_from_objective(objective.name());
  out.max_delta_step = max_delta_step;
  return out;
}

StoredObjectiveParams StoredObjectiveParams::defaults_for(std::string_view name) {
  auto out = from_parts(ObjectiveParts{});
  out.max_delta_step = default_max_delta_step(name);
  out.distribution = objective::family_from_objective(name);
  return out;
}

StoredObjectiveParams PartialStoredObjectiveParams::complete(std::string_view name) const {
  auto out = StoredObjectiveParams::defaults_for(name);
  auto take = [](auto& field, const auto& given) {
    if (given) field = *given;
  };
  take(out.scale_pos_weight, scale_pos_weight);
  take(out.max_delta_step, max_delta_step);
  take(out.tweedie_variance_power, tweedie_variance_power);
  take(out.huber_slope, huber_slope);
  take(out.lambdarank_num_pair_per_sample, lambdarank_num_pair_per_sample);
  take(out.quantile_alpha, quantile_alpha);
  take(out.expectile_alpha, expectile_alpha);
  take(out.aft_loss_distribution, aft_loss_distribution);
  take(out.aft_loss_distribution_scale, aft_loss_distribution_scale);
  take(out.dist_gradient, dist_gradient);
  take(out.dist_split_direction, dist_split_direction);
  // A present key wins even when it says "no family".
  take(out.distribution, distribution);
  return out;
}

}  // namespace kelvara::model
