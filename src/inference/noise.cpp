#include "inference/noise.hpp"

#include <fmt/format.h>

#include <cmath>

#include "error/number.hpp"
#include "model/predict/predict.hpp"

namespace kelvara::inference {

Status check_data(const model::BoostedModel& model, const data::DMatrix& data, std::string_view name,
                  bool labels_required) {
  if (data.n_rows() == 0) return fail(error::EmptyDataset{name});
  if (data.n_cols() != model.n_features) return fail(error::DimensionMismatch{name, model.n_features, data.n_cols()});
  if (labels_required) {
    if (!data.labels()) return fail(error::invalid_data(name, "needs labels"));
    if (data.n_targets() != 1) return fail(error::invalid_data(name, "needs one label column"));
  }
  if (const auto& weights = data.weights()) {
    for (float w : *weights) {
      if (w != 1.0f) {
        return fail(error::invalid_data(
            name, "row weights other than 1 are not supported: Boulevard inference assumes equal noise per row"));
      }
    }
  }
  if (data.base_margin()) return fail(error::invalid_data(name, "base margins are not supported by Boulevard inference"));
  return {};
}

Result<std::vector<float>> all_iteration_predictions(const model::BoostedModel& model, const data::DMatrix& data) {
  const model::Iterations all{model::Bound::unbounded(), model::Bound::unbounded()};
  model::PredictionArray margins = KV_TRY(predict_margin(model, data, all));
  model::PredictionArray preds =
      model::transform_model_margins(model.objective, model.n_targets, std::move(margins), model.max_delta_step);
  return std::move(preds.values);
}

Result<double> mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& data) {
  const std::vector<float> preds = KV_TRY(all_iteration_predictions(model, data));
  const std::vector<float>& labels = *data.labels();
  const std::size_t count = std::min(labels.size(), preds.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double d = static_cast<double>(labels[i]) - static_cast<double>(preds[i]);
    sum += d * d;
  }
  return sum / static_cast<double>(labels.size());
}

Result<double> fit_noise(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise) {
  const bool training = std::holds_alternative<NoiseVariance::Training>(noise.source);
  KV_CHECK(check_data(model, train, "train", training));
  double variance = 0.0;
  if (const auto* holdout = std::get_if<NoiseVariance::Holdout>(&noise.source)) {
    KV_CHECK(check_data(model, *holdout->data, "holdout", true));
    variance = KV_TRY(mean_squared_residual(model, *holdout->data));
  } else if (training) {
    variance = KV_TRY(mean_squared_residual(model, train));
  } else {
    variance = std::get<NoiseVariance::Known>(noise.source).value;
  }
  if (!(std::isfinite(variance) && variance > 0.0)) {
    return fail(error::invalid_parameter(
        "noise", fmt::format("the noise variance must be finite and > 0, got {}", error::format_number(variance))));
  }
  return variance;
}

}  // namespace kelvara::inference
