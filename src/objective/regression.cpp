/*
 * Gradient and hessian pairs for three single-output regression losses: squared error, squared log
 * error and pseudo-Huber error. Each gradient method passes a per-row formula to the shared cell
 * helpers, either as a scalar closure or as a kernel over a block of row views. The squared-error
 * and pseudo-Huber blocks do four rows at a time with simd vectors and finish leftover rows one at
 * a time. pointwise_loss returns double-precision closures for the loss value of one row.
 */
#include "objective/regression.hpp"

#include <algorithm>
#include <cmath>

#include "simd/vec4.hpp"

namespace kelvara::objective {
namespace {

// The 32-bit floats nearest to -0.999999 and 1e-6.
constexpr float kLogMarginFloor = -0.999999f;
constexpr float kLogHessFloor = 1e-6f;

}  // namespace

void SquaredError::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                            std::span<GradPair> out) const {
  const float spw = scale_pos_weight_;
  // The vector path runs only when there are no weights and scale_pos_weight is exactly 1, so
  // every hessian is 1.
  if (!weights && spw == 1.0f) {
    // Every scale is 1 and (p - y) * 1 is p - y: the pairs (p - y, 1), four
    // rows at a time (each lane the scalar subtraction).
    rowwise_cells(1, margins, labels, 1, weights, out, [](const RowViews& v) {
      const std::size_t n = std::min({v.margins.size(), v.labels.size(), v.out.size()});
      const float* m = v.margins.data();
      const float* y = v.labels.data();
      float* o = reinterpret_cast<float*>(v.out.data());
      static_assert(sizeof(GradPair) == 2 * sizeof(float));
      const simd::f32x4 one = simd::splat(1.0f);
      std::size_t i = 0;
      for (; i + 4 <= n; i += 4) {
        const simd::f32x4 d = simd::load4(m + i) - simd::load4(y + i);
        // The shuffle interleaves the four differences with ones, so d = (a, b, c, e) is stored as
        // (a, 1, b, 1) and then (c, 1, e, 1), which is the memory layout of four GradPairs.
        simd::store4(o + 2 * i, __builtin_shufflevector(d, one, 0, 4, 1, 5));
        simd::store4(o + 2 * i + 4, __builtin_shufflevector(d, one, 2, 6, 3, 7));
      }
      // Rows left over when the count is not a multiple of four.
      for (; i < n; ++i) v.out[i] = GradPair{m[i] - y[i], 1.0f};
    });
    return;
  }
  elementwise_cells(margins, labels, weights, out, [spw](float p, float y, float w) {
    // Only a label exactly equal to 1 takes the extra scale. For example, w = 2, spw = 3, y = 1
    // and p = 1.5 give s = 6 and the pair (3, 6).
    const float s = y == 1.0f ? w * spw : w;
    return GradPair{(p - y) * s, s};
  });
}

std::vector<float> SquaredError::base_margins_info(const data::MetaInfo& info) const {
  // Weighting the positives moves the optimum away from the mean: take a Newton step.
  if (std::fabs(scale_pos_weight_ - 1.0f) > 1e-6f) return newton_intercept(*this, info);
  return {static_cast<float>(weighted_label_mean(info))};
}

std::optional<PointwiseLoss> SquaredError::pointwise_loss() const {
  const double spw = scale_pos_weight_;
  return PointwiseLoss([spw](float p, float y) {
    const double d = static_cast<double>(p) - static_cast<double>(y);
    // Half of d squared, so the derivative with respect to p is d. Rows with label 1 are scaled by
    // spw here as well.
    const double factor = y == 1.0f ? spw * 0.5 : 0.5;
    return factor * (d * d);
  });
}

DefaultMetric SquaredError::default_metric() const { return DefaultMetric::plain("rmse"); }

void SquaredLogError::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                               std::span<GradPair> out) const {
  elementwise_cells(margins, labels, weights, out, [](float p, float y, float w) {
    // fmax replaces a NaN margin by the floor too.
    const float q = std::fmax(p, kLogMarginFloor);
    const float a = std::log1p(q);
    const float b = std::log1p(y);
    // grad = (ln(1+q) - ln(1+y)) / (1+q) and h = (1 - (a - b)) / (1+q)^2, with the square taken in
    // double. For example, q = 0 and y = e - 1 give a = 0, b = 1, grad = -1 and h = 2.
    const float grad = (a - b) / (q + 1.0f);
    const double den = static_cast<double>(q + 1.0f);
    const float h = static_cast<float>(static_cast<double>((b - a) + 1.0f) / (den * den));
    // h turns negative once a - b exceeds 1, for example a - b = 2 gives -1/(q+1)^2. The floor
    // keeps the hessian positive.
    const float hess = std::fmax(h, kLogHessFloor);
    return GradPair{grad * w, hess * w};
  });
}

Status SquaredLogError::validate_info(const data::MetaInfo& info) const {
  for (float y : labels_of(info))
    if (!(y > -1.0f)) return fail(labels_outside_domain());
  return {};
}

DefaultMetric SquaredLogError::default_metric() const { return DefaultMetric::plain("rmsle"); }

namespace regression {

void pseudo_huber_scalar(std::span<const float> margins, std::span<const float> labels, Weights weights, float slope,
                         std::span<GradPair> out, std::size_t begin, std::size_t end) {
  // With d = slope^2 and f = sqrt(1 + r^2/d), grad = r/f and hess = d/((d + r^2) f). For slope 1
  // and r = 1, f = 1.414, grad = 0.707 and hess = 0.354. As |r| grows, grad tends to +-slope.
  const float d = slope * slope;
  for (std::size_t i = begin; i < end; ++i) {
    const float w = weights ? (*weights)[i] : 1.0f;
    const float r = margins[i] - labels[i];
    const float r2 = r * r;
    const float f = std::sqrt(r2 / d + 1.0f);
    out[i] = {(r / f) * w, (d / ((d + r2) * f)) * w};
  }
}

KV_VECTOR_KERNEL void pseudo_huber_range(std::span<const float> margins, std::span<const float> labels, Weights weights,
                                         float slope, std::span<GradPair> out, std::size_t begin, std::size_t end) {
  using namespace simd;
  const float d = slope * slope;
  const f32x4 dv = splat(d);
  std::size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const f32x4 w = weights ? load4(weights->data() + i) : splat(1.0f);
    const f32x4 r = load4(margins.data() + i) - load4(labels.data() + i);
    const f32x4 r2 = r * r;
    const f32x4 q = r2 / dv + 1.0f;
    // Square roots are correctly rounded per lane, as in the scalar formula.
    const f32x4 f{__builtin_sqrtf(q[0]), __builtin_sqrtf(q[1]), __builtin_sqrtf(q[2]), __builtin_sqrtf(q[3])};
    const f32x4 g = (r / f) * w;
    const f32x4 h = (dv / ((dv + r2) * f)) * w;
    // Lanes are written out one pair at a time.
    for (int lane = 0; lane < 4; ++lane) out[i + lane] = {g[lane], h[lane]};
  }
  // Finishes rows i to end, which number fewer than four.
  pseudo_huber_scalar(margins, labels, weights, slope, out, i, end);
}

}  // namespace regression

void PseudoHuberLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                               std::span<GradPair> out) const {
  const float slope = huber_slope32_;
  rowwise_cells(1, margins, labels, 1, weights, out, [slope](const RowViews& v) {
    // Each block covers every row of its view, starting from 0.
    regression::pseudo_huber_range(v.margins, v.labels, v.weights, slope, v.out, 0, v.margins.size());
  });
}

std::optional<PointwiseLoss> PseudoHuberLoss::pointwise_loss() const {
  const double s = huber_slope32_;
  const double s2 = s * s;
  return PointwiseLoss([s2](float p, float y) {
    const double r = static_cast<double>(p) - static_cast<double>(y);
    const double r2 = r * r;
    // Equal to s^2 (sqrt(1 + r^2/s^2) - 1), rewritten as r^2/(f + 1) so that no nearly equal terms
    // are subtracted when r is small.
    return r2 / (std::sqrt(r2 / s2 + 1.0) + 1.0);
  });
}

// The metric takes the slope at full double precision, not the 32-bit copy used by the gradients.
DefaultMetric PseudoHuberLoss::default_metric() const { return DefaultMetric::mphe(huber_slope_); }

}  // namespace kelvara::objective
