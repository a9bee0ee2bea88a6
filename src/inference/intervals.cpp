/*
 * Builds normal intervals from predictions and squared weight norms, scores held-out labels by
 * their distance from interval centres in half widths for a conformal quantile, and widens
 * intervals about their centres by that factor. The centre helper keeps midpoints finite for
 * bounds near the double range.
 */
#include "inference/intervals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "conformal/quantile.hpp"
#include "objective/distributional/special.hpp"

namespace kelvara::inference {
namespace {

// The midpoint without overflow: halves are added when a bound is so large
// that the sum could overflow.
double centre(double lo, double hi) {
  // Past 2^1023 two bounds can sum beyond the largest double; for lo = hi = 1.5 x 2^1023 the sum
  // overflows, but the halves give 1.5 x 2^1023.
  constexpr double kLarge = 0x1p1023;
  if (std::fabs(lo) > kLarge || std::fabs(hi) > kLarge) return lo / 2.0 + hi / 2.0;
  return (lo + hi) / 2.0;
}

}  // namespace

double standard_error(double noise_variance, double norm) {
  return std::sqrt(noise_variance) * std::sqrt(clamped_norm(norm));
}

Intervals normal_intervals(IntervalFamily family, std::span<const float> predictions, std::span<const double> norms,
                           double noise_variance, double alpha) {
  // The two-sided quantile: alpha 0.05 gives norm_ppf(0.975), about 1.96.
  const double z = objective::special::norm_ppf(1.0 - alpha / 2.0);
  const std::size_t rows = std::min(predictions.size(), norms.size());
  Intervals out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const double n = clamped_norm(norms[i]);
    double variance = 0.0;
    switch (family) {
      case IntervalFamily::Confidence: variance = noise_variance * n; break;
      case IntervalFamily::Prediction: variance = noise_variance * (n + 1.0); break;
      case IntervalFamily::Reproduction: variance = 2.0 * noise_variance * n; break;
    }
    // Worked example: noise 4, norm 0.25, z 1.96, Prediction gives variance 4 x 1.25 = 5, so h is
    // about 1.96 x 2.236 = 4.38.
    const double h = z * std::sqrt(variance);
    const double p = predictions[i];
    out[i] = {p - h, p + h};
  }
  return out;
}

double calibration_quantile(const Intervals& holdout, std::span<const float> labels, double alpha) {
  const std::size_t rows = std::min(holdout.size(), labels.size());
  std::vector<double> scores(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto [lo, hi] = holdout[i];
    // Floors the half width at the smallest normal double, so a zero-width interval with its label
    // at the centre scores 0, not 0/0 = NaN.
    const double half = std::max((hi - lo) / 2.0, std::numeric_limits<double>::min());
    // For interval (1, 3) and label 4, the score is |4 - 2| / 1 = 2.
    scores[i] = std::fabs(static_cast<double>(labels[i]) - centre(lo, hi)) / half;
  }
  return conformal::conformal_quantile(scores, alpha);
}

Intervals widen(const Intervals& intervals, double q) {
  Intervals out(intervals.size());
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    const auto [lo, hi] = intervals[i];
    const double half = q * (hi - lo) / 2.0;
    // An infinite q, or an overflowing product, makes the half width non-finite, and the whole
    // line is returned.
    if (!std::isfinite(half)) {
      out[i] = {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
      continue;
    }
    // For q = 2, the interval (1, 3) becomes (0, 4).
    const double c = centre(lo, hi);
    out[i] = {c - half, c + half};
  }
  return out;
}

}  // namespace kelvara::inference
