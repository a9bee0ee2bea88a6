/*
 * Evaluates the reference formulas element by element over an index range, with float inputs and C
 * library exponentials and logs. The gradient kernels fill one GradPair per element (or per class
 * cell for softmax) and write only their own range of `out`, so callers can split the work into
 * chunks. The loss kernels reduce through weighted_sum into a 64-bit sum and weight total that
 * callers can combine across ranges. The softmax kernel takes each row's maximum and exponential
 * sum from scalar_row, the same helper the probability transform uses.
 */
#include "simd/scalar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "simd/softmax_row.hpp"

namespace kelvara::simd::scalar {
namespace {

// An empty weight slice stands for weight 1 at every index, so `i` is only read from a non-empty
// slice.
inline float weight_at(std::span<const float> weights, std::size_t i) { return weights.empty() ? 1.0f : weights[i]; }

// 1e-16 as the nearest 32-bit float, widened; the log-loss clamp.
constexpr double kLogLossEps = static_cast<double>(kHessFloor);

}  // namespace

// p is the logistic sigmoid 1 / (1 + e^-m). For example, m = 0 gives e = 1 and p = 0.5, so the
// pair is ws * (0.5 - y) and ws * 0.25.
void logistic_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                       float scale_pos_weight, std::span<GradPair> out, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end; ++i) {
    const float m = margins[i], y = labels[i];
    const float w = weight_at(weights, i);
    // Only an exact 1 is a positive for the weighting.
    const float ws = y == 1.0f ? w * scale_pos_weight : w;
    // fmin returns the cap when -m is NaN.
    const float e = std::exp(std::fmin(-m, kLogisticExpCap));
    // Capping -m keeps e finite for very negative margins, so p stays positive instead of reaching
    // 0 through 1 / inf.
    const float p = 1.0f / (1.0f + e);
    out[i] = {ws * (p - y), ws * std::max(p * (1.0f - p), kHessFloor)};
  }
}

// The gradient uses e^m; the hessian uses e^(m + max_delta_step), i.e. e^m scaled by
// e^max_delta_step. With max_delta_step = 0 both use the same exponential.
void poisson_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                      float max_delta_step, std::span<GradPair> out, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end; ++i) {
    const float m = margins[i], y = labels[i];
    const float w = weight_at(weights, i);
    out[i] = {w * (std::exp(m) - y), w * std::exp(m + max_delta_step)};
  }
}

// With r = y * e^-m, the gradient is ws * (1 - r) and the hessian ws * r. For example, m = 0 and y
// = 2 give r = 2, a gradient of -ws and a hessian of 2 * ws. Like the logistic kernel, only an
// exact label of 1 takes scale_pos_weight.
void gamma_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                    float scale_pos_weight, std::span<GradPair> out, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end; ++i) {
    const float m = margins[i], y = labels[i];
    const float w = weight_at(weights, i);
    const float ws = y == 1.0f ? w * scale_pos_weight : w;
    const float r = y / std::exp(m);
    out[i] = {ws * (1.0f - r), ws * r};
  }
}

// The exponents 1 - rho and 2 - rho are computed once per call. For example, rho = 1.5 and m = 0
// give a = b = 1, a gradient of w * (1 - y) and a hessian of w * (0.5 + 0.5 * y).
void tweedie_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                      float variance_power, std::span<GradPair> out, std::size_t start, std::size_t end) {
  const float one_minus = 1.0f - variance_power;
  const float two_minus = 2.0f - variance_power;
  for (std::size_t i = start; i < end; ++i) {
    const float m = margins[i], y = labels[i];
    const float w = weight_at(weights, i);
    const float a = std::exp(one_minus * m);
    const float b = std::exp(two_minus * m);
    out[i] = {w * (b - y * a), w * (two_minus * b - one_minus * y * a)};
  }
}

// The negated test sends zero, negative labels and NaN to class 0. Labels at or above 2^64 would
// not fit the conversion, so they map to the largest value. For example, 2.9 gives class 2.
std::uint64_t class_index(float label) {
  if (!(label > 0.0f)) return 0;
  if (label >= 0x1p64f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(label);
}

// Each row's cells start at row * k in both margins and out. Because the label is compared with
// every class index, a label of k or more matches no class, and every cell's gradient is then w *
// p.
void softmax_gradient_rows_scalar(std::span<const float> margins, std::span<const float> labels,
                                  std::span<const float> weights, std::size_t k, std::span<GradPair> out,
                                  std::size_t row_begin, std::size_t row_end) {
  for (std::size_t row = row_begin; row < row_end; ++row) {
    const float* m = margins.data() + row * k;
    GradPair* g = out.data() + row * k;
    const float w = weight_at(weights, row);
    const std::uint64_t label = class_index(labels[row]);
    const ScalarRow row_sums = scalar_row(m, k);
    for (std::size_t j = 0; j < k; ++j) {
      // Recomputed rather than stored: the row kernel allocates nothing.
      const float p = std::exp(m[j] - row_sums.top) / row_sums.sum;
      const float grad = j == label ? w * (p - 1.0f) : w * p;
      g[j] = {grad, std::max(2.0f * p * (1.0f - p) * w, kHessFloor)};
    }
  }
}

// Both terms widen p and y to double before subtracting, so p - y is not rounded in 32 bits.
Sums distance_sum(Distance kind, std::span<const float> preds, std::span<const float> labels,
                  const CellWeights& weights, std::size_t begin, std::size_t end) {
  if (kind == Distance::Absolute)
    return weighted_sum(preds, labels, weights, begin, end,
                        [](float p, float y) { return std::fabs(static_cast<double>(p) - static_cast<double>(y)); });
  return weighted_sum(preds, labels, weights, begin, end, [](float p, float y) {
    const double d = static_cast<double>(p) - static_cast<double>(y);
    return d * d;
  });
}

// Both families compute q in double from the widened prediction, so predictions below 1e-8
// (including 0) give a finite log.
Sums positive_nloglik(PositiveFamily family, std::span<const float> preds, std::span<const float> labels,
                      const CellWeights& weights, std::size_t begin, std::size_t end) {
  // fmax picks the number when the prediction is NaN.
  if (family == PositiveFamily::Poisson)
    return weighted_sum(preds, labels, weights, begin, end, [](float p, float y) {
      const double q = std::fmax(static_cast<double>(p), 1e-8);
      return q - static_cast<double>(y) * std::log(q);
    });
  return weighted_sum(preds, labels, weights, begin, end, [](float p, float y) {
    const double q = std::fmax(static_cast<double>(p), 1e-8);
    return std::log(q) + static_cast<double>(y) / q;
  });
}

// The two exponents are computed once and captured by value, so each term only calls pow twice.
Sums tweedie_nloglik(double variance_power, std::span<const float> preds, std::span<const float> labels,
                     const CellWeights& weights, std::size_t begin, std::size_t end) {
  const double a = 2.0 - variance_power;
  const double b = 1.0 - variance_power;
  return weighted_sum(preds, labels, weights, begin, end, [a, b](float p, float y) {
    const double q = std::fmax(static_cast<double>(p), 1e-8);
    return std::pow(q, a) / a - static_cast<double>(y) * std::pow(q, b) / b;
  });
}

// For a label of 1 only t1 is formed; for example, p = 0.9 gives -ln 0.9, about 0.105. Fractional
// labels add both terms.
Sums log_loss(std::span<const float> preds, std::span<const float> labels, const CellWeights& weights,
              std::size_t begin, std::size_t end) {
  return weighted_sum(preds, labels, weights, begin, end, [](float p, float y) {
    const double yd = static_cast<double>(y);
    double t1 = 0.0;
    if (yd != 0.0) {
      // Clamped in 32 bits; a NaN prediction fails the test and stays NaN.
      const float q1 = p <= kHessFloor ? kHessFloor : p;
      t1 = -yd * std::log(static_cast<double>(q1));
    }
    double t2 = 0.0;
    const double ny = 1.0 - yd;
    if (ny != 0.0) {
      const double one_minus_p = 1.0 - static_cast<double>(p);
      // Here the floor is applied to 1 - p in 64 bits, unlike the 32-bit clamp on p above.
      const double q2 = one_minus_p < kLogLossEps ? kLogLossEps : one_minus_p;
      t2 = -ny * std::log(q2);
    }
    return t1 + t2;
  });
}

// The comparison is strict, so a prediction of exactly 0.5 counts as negative.
Sums classification_error_sum(std::span<const float> preds, std::span<const float> labels, const CellWeights& weights,
                              std::size_t begin, std::size_t end) {
  return weighted_sum(preds, labels, weights, begin, end,
                      [](float p, float y) { return (y > 0.5f) != (p > 0.5f) ? 1.0 : 0.0; });
}

// Without weights each row counts 1, so `total` equals the row count. The label's class picks a
// cell of the row-major matrix at row * n_classes + c.
Sums multiclass_log_loss(std::span<const float> probs, std::span<const float> labels, std::span<const float> weights,
                         std::size_t n_classes, std::size_t row_begin, std::size_t row_end) {
  Sums s;
  for (std::size_t row = row_begin; row < row_end; ++row) {
    const auto c = static_cast<std::size_t>(labels[row]);
    double q = probs[row * n_classes + c];
    // Comparisons that keep a NaN probability NaN.
    q = q < 1e-15 ? 1e-15 : q;
    q = q > 1.0 ? 1.0 : q;
    const double w = weight_at(weights, row);
    s.sum += -std::log(q) * w;
    s.total += w;
  }
  return s;
}

}  // namespace kelvara::simd::scalar
