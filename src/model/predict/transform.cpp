/*
 * Turns raw margins into the objective's outputs in place and trims the array to the per-row width
 * the transform returns.
 */
#include <algorithm>

#include "model/objective/loss_outputs.hpp"
#include "model/predict/predict.hpp"
#include "objective/transform.hpp"

namespace kelvara::model {

std::size_t transform_margins_in_place(const ModelObjective& objective, std::size_t n_targets, std::span<float> values,
                                       std::size_t width, double max_delta_step) {
  const objective::Objective* built_in = objective.objective();
  // No built-in objective: values and width stay as they are.
  if (built_in == nullptr) return width;
  if (const auto loss = rebuilt_loss(*built_in, n_targets, max_delta_step)) {
    // The rebuilt loss transforms the values and returns the new width per row.
    return objective::transform_margins_in_place(*loss, values, width);
  }
  // A loss that cannot be rebuilt leaves the values as they are; the class
  // reduction of multi:softmax still applies.
  if (built_in->kind() == objective::ObjectiveKind::MultiSoftmax) {
    return objective::class_indices_in_place(values, width);
  }
  return width;
}

PredictionArray transform_model_margins(const ModelObjective& objective, std::size_t n_targets, PredictionArray margins,
                                        double max_delta_step) {
  const std::size_t width =
      transform_margins_in_place(objective, n_targets, margins.values, margins.width, max_delta_step);
  // Shrinks to `rows x width`; the `min` keeps a wider width from growing the array.
  margins.values.resize(std::min(margins.rows * width, margins.values.size()));
  margins.width = width;
  return margins;
}

}  // namespace kelvara::model
