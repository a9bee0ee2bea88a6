/*
 * Calibration scores every row by its absolute residual, rounded up, and keeps the conformal
 * quantile at alpha as a single half width. predict_interval subtracts it from and adds it to each
 * prediction, then narrows the bounds outward to f32. Both paths check that the model is
 * single-output.
 */
#include "conformal/split.hpp"

#include "conformal/alpha.hpp"
#include "conformal/calibration.hpp"
#include "conformal/quantile.hpp"
#include "conformal/rounding.hpp"

namespace kelvara::conformal {

Result<SplitConformal> SplitConformal::calibrate(const model::BoostedModel& model, const data::DMatrix& calibration,
                                                 double alpha) {
  KV_CHECK(check_alpha(alpha, "miscoverage level "));
  const std::span<const float> labels = KV_TRY(calibration_labels(calibration));
  KV_CHECK(check_single_output(model));
  const std::vector<float> predictions = KV_TRY(checked_predictions(model, calibration, 1));
  std::vector<double> scores(labels.size());
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = absolute_score(labels[i], predictions[i]);
  return SplitConformal(model, alpha, labels.size(), conformal_quantile(scores, alpha));
}

Result<std::vector<float>> SplitConformal::predict_interval(const data::DMatrix& data) const {
  KV_CHECK(check_single_output(*model_));
  const std::vector<float> predictions = KV_TRY(checked_predictions(*model_, data, 1));
  std::vector<float> out(2 * predictions.size());
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    const double v = predictions[i];
    // v is widened to f64 so the sums are taken in double; an infinite half width yields (-inf,
    // +inf).
    out[2 * i] = lower_bound_f32(v - half_width_);
    out[2 * i + 1] = upper_bound_f32(half_width_ + v);
  }
  return out;
}

}  // namespace kelvara::conformal
