/*
 * Validates a calibration set and a model's predictions before any conformal scoring. The set must
 * have rows, one label column and uniform weights. Predictions are margins passed through the
 * model's objective transform. They are refused unless each row has the expected width and every
 * value is finite.
 */
#include "conformal/calibration.hpp"

#include <fmt/format.h>

#include <cmath>

#include "error/number.hpp"
#include "model/predict/predict.hpp"

namespace kelvara::conformal {

Result<std::span<const float>> calibration_labels(const data::DMatrix& data) {
  // Rows are tested first, so an empty set reports as empty rather than as lacking labels.
  if (data.n_rows() == 0) return fail(error::EmptyDataset{"conformal calibration set has no rows"});
  const auto& labels = data.labels();
  if (!labels) return fail(error::invalid_data("labels", "missing; the conformal calibration set has no labels"));
  if (data.n_targets() > 1) {
    return fail(error::invalid_data(
        "labels",
        fmt::format("conformal calibration needs one label per row, got a {}-column label matrix", data.n_targets())));
  }
  if (const auto& weights = data.weights()) {
    const float first = weights->front();
    for (const float w : *weights) {
      // Written as a negated equality, so a NaN weight also counts as non-uniform, since NaN never
      // equals anything.
      if (!(w == first)) {
        return fail(
            error::invalid_data("weights", "conformal calibration does not support non-uniform instance weights"));
      }
    }
  }
  // The span borrows the matrix's labels and stays valid only while `data` lives.
  return std::span<const float>(*labels);
}

Status check_single_output(const model::BoostedModel& model) {
  if (model.n_outputs != 1) {
    return fail(error::IncompatibleModel{
        "model", fmt::format("expected a single-output model, got {} outputs", model.n_outputs)});
  }
  return {};
}

Result<std::vector<float>> checked_predictions(const model::BoostedModel& model, const data::DMatrix& data,
                                               std::size_t per_row) {
  // `std::nullopt` asks for the default iteration range.
  model::PredictionArray margins = KV_TRY(predict_margin(model, data, std::nullopt));
  const model::PredictionArray predictions =
      model::transform_model_margins(model.objective, model.n_targets, std::move(margins), model.max_delta_step);
  // With a two-outputs band over a 3-output model, `per_row` is 3, and any other width is refused.
  if (predictions.width != per_row) {
    return fail(error::IncompatibleModel{
        "model",
        fmt::format("predictions must have one value per output ({}), got {} per row", per_row, predictions.width)});
  }
  for (std::size_t i = 0; i < predictions.values.size(); ++i) {
    // The reported index is the flat position; its row is i / per_row.
    if (!std::isfinite(predictions.values[i])) {
      return fail(error::IncompatibleModel{
          "model", fmt::format("prediction {} is not finite ({})", i, error::format_number(predictions.values[i]))});
    }
  }
  return predictions.values;
}

}  // namespace kelvara::conformal
