/*
 * Calibrates a quantile band into one correction and applies it to new data. Calibration checks
 * alpha and the labels, scores each calibration row against its (lower, upper) pair, and takes the
 * conformal quantile of those scores. Prediction subtracts the correction from each lower bound
 * and adds it to each upper bound. When the rank offset is zero, the correction is +infinity, and
 * prediction gives (-inf, +inf) pairs without using the band's values.
 */
#include "conformal/quantile_regression.hpp"

#include <cmath>
#include <limits>

#include "conformal/alpha.hpp"
#include "conformal/calibration.hpp"
#include "conformal/quantile.hpp"
#include "conformal/rounding.hpp"

namespace kelvara::conformal {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

Result<ConformalizedQuantile> ConformalizedQuantile::calibrate_band(QuantileBand band, const data::DMatrix& calibration,
                                                                    double alpha) {
  KV_CHECK(check_alpha(alpha, "miscoverage level "));
  const std::span<const float> labels = KV_TRY(calibration_labels(calibration));
  const std::size_t n = labels.size();
  // With alpha = 0.1 and n = 8, floor(0.1 x 9) = 0, so no score can serve as the quantile.
  if (conformal_rank_offset(n, alpha) == 0) {
    // Too few rows for alpha: the correction is infinite whatever the scores,
    // but a band that cannot predict still fails here rather than later.
    KV_CHECK(band.check(calibration));
    return ConformalizedQuantile(band, alpha, n, kInf);
  }
  const std::vector<float> bounds = KV_TRY(band.predict(calibration));
  std::vector<double> scores(n);
  // Row i's bounds are the pair at 2i and 2i + 1 of the interleaved vector.
  for (std::size_t i = 0; i < n; ++i) scores[i] = band_score(labels[i], bounds[2 * i], bounds[2 * i + 1]);
  // `conformal_quantile` reorders `scores`, which is local and not needed afterwards.
  return ConformalizedQuantile(band, alpha, n, conformal_quantile(scores, alpha));
}

Result<ConformalizedQuantile> ConformalizedQuantile::calibrate_outputs(const model::BoostedModel& model,
                                                                       std::size_t lower_output,
                                                                       std::size_t upper_output,
                                                                       const data::DMatrix& calibration, double alpha) {
  // The indices are checked before the band is built, so bad indices fail before the calibration
  // labels are read.
  KV_CHECK(check_output_indices(model, lower_output, upper_output));
  return calibrate_band(QuantileBand::two_outputs(model, lower_output, upper_output), calibration, alpha);
}

Result<std::vector<float>> ConformalizedQuantile::predict_interval(const data::DMatrix& data) const {
  // An exact comparison with +infinity marks the calibration that had too few rows for alpha.
  if (correction_ == kInf) {
    KV_CHECK(band_.check(data));
    // The band is still checked so unreadable data fails, while the pair count comes from the row
    // count alone.
    std::vector<float> out(2 * static_cast<std::size_t>(data.n_rows()));
    for (std::size_t i = 0; i < out.size(); i += 2) {
      out[i] = -std::numeric_limits<float>::infinity();
      out[i + 1] = std::numeric_limits<float>::infinity();
    }
    return out;
  }
  std::vector<float> out = KV_TRY(band_.predict(data));
  for (std::size_t i = 0; i < out.size(); i += 2) {
    // The bounds are widened to double so the correction applies in double precision before
    // rounding back to f32. A negative correction narrows the interval.
    const double lo = out[i];
    const double hi = out[i + 1];
    out[i] = lower_bound_f32(lo - correction_);
    out[i + 1] = upper_bound_f32(correction_ + hi);
  }
  return out;
}

}  // namespace kelvara::conformal
