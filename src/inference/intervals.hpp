// The interval families of kernel-ridge inference around predictions p with
// squared weight norms N and noise variance s2, z the standard normal
// quantile of 1 - alpha / 2:
//
//   confidence     p -/+ z sqrt(s2 N)         the model's mean
//   prediction     p -/+ z sqrt(s2 (N + 1))   a new label
//   reproduction   p -/+ z sqrt(2 s2 N)       a refit on fresh labels
//
// and the conformal calibration of prediction intervals on held-out rows
// (split conformal with normalised scores, Lei et al., "Distribution-free
// predictive inference for regression", 2018, section 5.2).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "conformal/alpha.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "inference/inputs.hpp"
#include "model/model.hpp"

namespace kelvara::inference {

// (lower, upper) per row.
using Intervals = std::vector<std::pair<double, double>>;

enum class IntervalFamily : std::uint8_t { Confidence, Prediction, Reproduction };

// A squared weight norm as a variance factor: rounding can leave a norm just
// below 0 and a degenerate solve can leave NaN; both count as 0.
inline double clamped_norm(double norm) { return norm > 0.0 ? norm : 0.0; }

// sqrt(noise_variance) x sqrt(norm), the norm clamped as above.
double standard_error(double noise_variance, double norm);

// One interval per row for as many rows as both inputs have; norms are
// clamped as above.
Intervals normal_intervals(IntervalFamily family, std::span<const float> predictions, std::span<const double> norms,
                           double noise_variance, double alpha);

// The intervals of `kind` at level alpha around the model's predictions on
// `data` (all its iterations), with the squared weight norms `norms()` gives
// (a Result of one norm per row): alpha is checked first, then the norms are
// computed, then the predictions.
template <class Norms>
Result<Intervals> model_intervals(IntervalFamily kind, const model::BoostedModel& model, const data::DMatrix& data,
                                  double noise_variance, double alpha, Norms&& norms) {
  KV_CHECK(conformal::check_alpha(alpha, ""));
  const std::vector<double> weights = KV_TRY(norms());
  const std::vector<float> preds = KV_TRY(all_iteration_predictions(model, data));
  return normal_intervals(kind, preds, weights, noise_variance, alpha);
}

// The conformal quantile at alpha of the holdout scores |y - centre| / half
// width, over as many rows as both inputs have; +infinity when there are too
// few rows for the level.
double calibration_quantile(const Intervals& holdout, std::span<const float> labels, double alpha);

// Each interval widened about its centre by the factor q; an interval whose
// half width is not finite becomes (-infinity, +infinity).
Intervals widen(const Intervals& intervals, double q);

}  // namespace kelvara::inference
