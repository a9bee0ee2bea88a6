/*
 * Checks a data set before inference uses it, compares a count of fitting rows with a leaf's
 * 32-bit float cover, and gives the model's transformed predictions over all its iterations.
 */
#include "inference/inputs.hpp"

#include <utility>

#include "model/predict/predict.hpp"

namespace kelvara::inference {

Status check_data(const model::BoostedModel& model, const data::DMatrix& data, std::string_view name,
                  bool labels_required) {
  // The checks run in a fixed order and the first failure returns: no rows, then the column count,
  // then labels, then weights, then base margins.
  if (data.n_rows() == 0) return fail(error::EmptyDataset{name});
  if (data.n_cols() != model.n_features) return fail(error::DimensionMismatch{name, model.n_features, data.n_cols()});
  if (labels_required) {
    if (!data.labels()) return fail(error::invalid_data(name, "needs labels"));
    if (data.n_targets() != 1) return fail(error::invalid_data(name, "needs one label column"));
  }
  if (const auto& weights = data.weights()) {
    for (float w : *weights) {
      // Only an exact 1.0f passes, so a zero weight fails too.
      if (w != 1.0f) {
        return fail(error::invalid_data(
            name, "row weights other than 1 are not supported: Boulevard inference assumes equal noise per row"));
      }
    }
  }
  if (data.base_margin())
    return fail(error::invalid_data(name, "base margins are not supported by Boulevard inference"));
  return {};
}

// Written as not-less-than, so a NaN cover counts as covered; for example, a count of 16777217
// rounds to 16777216 in f32 and so meets a cover of 16777216.
bool covers_leaf(std::uint64_t count, float cover) { return !(static_cast<float>(count) < cover); }

Result<std::vector<float>> all_iteration_predictions(const model::BoostedModel& model, const data::DMatrix& data) {
  // Both bounds are unbounded, so every iteration is used.
  const model::Iterations all{model::Bound::unbounded(), model::Bound::unbounded()};
  model::PredictionArray margins = KV_TRY(predict_margin(model, data, all));
  model::PredictionArray preds =
      model::transform_model_margins(model.objective, model.n_targets, std::move(margins), model.max_delta_step);
  return std::move(preds.values);
}

}  // namespace kelvara::inference
