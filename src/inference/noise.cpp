/*
 * Gives the noise variance for inference: the mean squared residual on held-out or training rows,
 * or a given value. It first checks the data sets, then refuses any result that is not finite and
 * positive.
 */
#include "inference/noise.hpp"

#include <fmt/format.h>

#include <cmath>

#include "error/number.hpp"
#include "inference/inputs.hpp"

namespace kelvara::inference {

Result<double> mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& data) {
  const std::vector<float> preds = KV_TRY(all_iteration_predictions(model, data));
  const std::vector<float>& labels = *data.labels();
  const std::size_t count = std::min(labels.size(), preds.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    // Each difference and its square are formed in double, and the sum runs in row order.
    const double d = static_cast<double>(labels[i]) - static_cast<double>(preds[i]);
    sum += d * d;
  }
  return sum / static_cast<double>(labels.size());
}

Result<double> fit_noise(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise) {
  // The training rows need labels only when their own residuals are the source.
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
  // The negated form also refuses NaN, and it refuses 0: a model that predicts every label exactly
  // fails here.
  if (!(std::isfinite(variance) && variance > 0.0)) {
    return fail(error::invalid_parameter(
        "noise", fmt::format("the noise variance must be finite and > 0, got {}", error::format_number(variance))));
  }
  return variance;
}

}  // namespace kelvara::inference
