/*
 * Checks that a stored boosted model is a squared-error regressor with scale_pos_weight 1 and the
 * expected feature and output counts.
 */
#include "diffusion/regressor.hpp"

#include <fmt/format.h>

namespace kelvara::diffusion {

Status check_regressor(std::string_view name, const model::BoostedModel& model, std::uint64_t n_features,
                       std::uint64_t n_outputs) {
  // A model without an objective fails the squared check and is never dereferenced.
  const objective::Objective* objective = model.objective.objective();
  const bool squared = objective != nullptr && objective->kind() == objective::ObjectiveKind::RegSquaredError &&
                       model.objective.scale_pos_weight() == 1.0;
  // All three conditions must hold; the error shows the model's objective name and both counts
  // whichever one failed.
  if (squared && model.n_features == n_features && model.n_outputs == n_outputs) return {};
  return fail(error::model_format(
      fmt::format("the {} must be a reg:squarederror model (scale_pos_weight 1) with {} features and {} outputs, "
                  "got `{}` with {} and {}",
                  name, n_features, n_outputs, model.objective.name(), model.n_features, model.n_outputs)));
}

}  // namespace kelvara::diffusion
