/*
 * Computes per-row gradient and hessian pairs for the logistic, Poisson, gamma and Tweedie losses,
 * four rows at a time in 32-bit floats, and exponentiates a buffer in place. Each public loss call
 * checks that its spans agree in length, then hands a range kernel to the row-chunk dispatcher.
 * The range kernels go through pair_groups, which loads four margins, labels and weights and lets
 * the loss's lambda fill the lanes. Each row's pair is written only at its own index, so parallel
 * chunks never write the same output.
 */
#include "simd/gradient.hpp"

#include <cmath>

#include "pool/row_chunks.hpp"
#include "simd/groups.hpp"
#include "simd/scalar.hpp"
#include "simd/vec4.hpp"

namespace kelvara::simd {
namespace {

KV_INLINE f32x4 weights4(std::span<const float> weights, std::size_t i) {
  // Empty weights mean a weight of one per row; otherwise four weights are read from index i, so
  // non-empty weights must cover every row the kernel touches.
  return weights.empty() ? splat(1.0f) : load4(weights.data() + i);
}

KV_INLINE void store_pairs(GradPair* out, f32x4 g, f32x4 h) {
  // Lane k goes to out[k], so the four rows land at consecutive indexes in the order they were
  // loaded.
  for (int lane = 0; lane < 4; ++lane) out[lane] = {g[lane], h[lane]};
}

// The reference form of a pointwise gradient over rows [a, b), with its one
// parameter.
using ReferenceGradient = void (*)(std::span<const float> margins, std::span<const float> labels,
                                   std::span<const float> weights, float parameter, std::span<GradPair> out,
                                   std::size_t a, std::size_t b);

// A pointwise gradient over [start, end), four rows at a time:
// `group(m, y, w, g, h)` sets the pairs (g, h) of four rows from their
// margins, labels and weights, or returns false when the vector exponential
// cannot take them; the reference form computes those rows, short ranges and
// the tail.
template <class Group>
KV_INLINE void pair_groups(std::span<const float> margins, std::span<const float> labels,
                           std::span<const float> weights, float parameter, std::span<GradPair> out, std::size_t start,
                           std::size_t end, ReferenceGradient reference, Group&& group) {
  by_groups(
      start, end,
      [&](std::size_t i) KV_LAMBDA_INLINE {
        f32x4 g, h;
        if (!group(load4(margins.data() + i), load4(labels.data() + i), weights4(weights, i), g, h)) return false;
        store_pairs(out.data() + i, g, h);
        return true;
      },
      [&](std::size_t a, std::size_t b)
          KV_LAMBDA_INLINE { reference(margins, labels, weights, parameter, out, a, b); });
}

// Parallel dispatch of a sequential range kernel over all rows.
template <class Range>
void dispatch(std::size_t n, bool shapes_match, Range&& range) {
  // A false shape check makes the dispatcher run the kernel once over all rows on the calling
  // thread.
  pool::for_row_chunks(n, shapes_match, range);
}

bool same_shape(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                std::span<GradPair> out) {
  const std::size_t n = margins.size();
  // Empty weights pass, since weights4 then uses one. With 20000 margins, labels and outputs,
  // weights of 19999 fail the check and the call stays sequential.
  return labels.size() == n && out.size() == n && (weights.empty() || weights.size() == n);
}

}  // namespace

KV_VECTOR_KERNEL void logistic_gradient_range(std::span<const float> margins, std::span<const float> labels,
                                              std::span<const float> weights, float scale_pos_weight,
                                              std::span<GradPair> out, std::size_t start, std::size_t end) {
  const f32x4 spw = splat(scale_pos_weight);
  const f32x4 floor = splat(scalar::kHessFloor);
  pair_groups(margins, labels, weights, scale_pos_weight, out, start, end, scalar::logistic_gradient,
              [&](f32x4 m, f32x4 y, f32x4 w, f32x4& g, f32x4& h) KV_LAMBDA_INLINE {
                if (!exp_in_range(m)) return false;
                // Only rows whose label is exactly 1 have their weight scaled by scale_pos_weight.
                const f32x4 ws = select4(y == 1.0f, w * spw, w);
        // The stable sigmoid: e^-|m| never overflows.
                const f32x4 e = exp_f32x4(-abs4(m));
                // For m >= 0 this is 1 / (1 + e^-m); for m < 0 it is e^m / (1 + e^m), the same
                // sigmoid. For example, m = 2 gives e ≈ 0.135 and p ≈ 0.881, while m = -2 gives p
                // ≈ 0.119.
                const f32x4 p = select4(m >= 0.0f, splat(1.0f), e) / (1.0f + e);
                g = ws * (p - y);
                // The floor at kHessFloor keeps the hessian positive for saturated rows, where p
                // is near 0 or 1.
                h = ws * max4(p * (1.0f - p), floor);
                return true;
              });
}

KV_VECTOR_KERNEL void poisson_gradient_range(std::span<const float> margins, std::span<const float> labels,
                                             std::span<const float> weights, float max_delta_step,
                                             std::span<GradPair> out, std::size_t start, std::size_t end) {
  const f32x4 delta = splat(max_delta_step);
  pair_groups(margins, labels, weights, max_delta_step, out, start, end, scalar::poisson_gradient,
              [&](f32x4 m, f32x4 y, f32x4 w, f32x4& g, f32x4& h) KV_LAMBDA_INLINE {
                // The hessian is e^(m + max_delta_step), so both exponents are checked before
                // either is taken; a step of 0.7 makes the hessian about 2.01 times w e^m.
                const f32x4 shifted = m + delta;
                if (!exp_in_range(m) || !exp_in_range(shifted)) return false;
                g = w * (exp_f32x4(m) - y);
                h = w * exp_f32x4(shifted);
                return true;
              });
}

KV_VECTOR_KERNEL void gamma_gradient_range(std::span<const float> margins, std::span<const float> labels,
                                           std::span<const float> weights, float scale_pos_weight,
                                           std::span<GradPair> out, std::size_t start, std::size_t end) {
  const f32x4 spw = splat(scale_pos_weight);
  pair_groups(margins, labels, weights, scale_pos_weight, out, start, end, scalar::gamma_gradient,
              [&](f32x4 m, f32x4 y, f32x4 w, f32x4& g, f32x4& h) KV_LAMBDA_INLINE {
                if (!exp_in_range(m)) return false;
                // As in the logistic kernel, only rows with label exactly 1 take scale_pos_weight.
                const f32x4 ws = select4(y == 1.0f, w * spw, w);
        // y e^-m replaces the scalar form's y / e^m: a product instead of a division.
                const f32x4 r = y * exp_f32x4(-m);
                // At m = 0 and y = 2, r = 2, so g = -ws and h = 2 ws.
                g = ws * (1.0f - r);
                h = ws * r;
                return true;
              });
}

KV_VECTOR_KERNEL void tweedie_gradient_range(std::span<const float> margins, std::span<const float> labels,
                                             std::span<const float> weights, float variance_power,
                                             std::span<GradPair> out, std::size_t start, std::size_t end) {
  const f32x4 one_minus = splat(1.0f - variance_power);
  const f32x4 two_minus = splat(2.0f - variance_power);
  pair_groups(margins, labels, weights, variance_power, out, start, end, scalar::tweedie_gradient,
              [&](f32x4 m, f32x4 y, f32x4 w, f32x4& g, f32x4& h) KV_LAMBDA_INLINE {
                // With rho the variance power, a = e^((1 - rho) m) and b = e^((2 - rho) m); both
                // exponents must be in range for the group to stay on the vector path.
                const f32x4 xa = one_minus * m, xb = two_minus * m;
                if (!exp_in_range(xa) || !exp_in_range(xb)) return false;
                const f32x4 a = exp_f32x4(xa), b = exp_f32x4(xb);
                g = w * (b - y * a);
                // At rho = 1.5 and m = 0, a = b = 1, so g = w (1 - y) and h = w (0.5 + 0.5 y).
                h = w * (two_minus * b - one_minus * y * a);
                return true;
              });
}

void logistic_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                       float scale_pos_weight, std::span<GradPair> out) {
  // The four public calls differ only in their range kernel and parameter, so mismatched spans
  // never reach the parallel split.
  dispatch(margins.size(), same_shape(margins, labels, weights, out), [&](std::size_t a, std::size_t b) {
    logistic_gradient_range(margins, labels, weights, scale_pos_weight, out, a, b);
  });
}

void poisson_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                      float max_delta_step, std::span<GradPair> out) {
  dispatch(margins.size(), same_shape(margins, labels, weights, out), [&](std::size_t a, std::size_t b) {
    poisson_gradient_range(margins, labels, weights, max_delta_step, out, a, b);
  });
}

void gamma_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                    float scale_pos_weight, std::span<GradPair> out) {
  dispatch(margins.size(), same_shape(margins, labels, weights, out), [&](std::size_t a, std::size_t b) {
    gamma_gradient_range(margins, labels, weights, scale_pos_weight, out, a, b);
  });
}

void tweedie_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                      float variance_power, std::span<GradPair> out) {
  dispatch(margins.size(), same_shape(margins, labels, weights, out), [&](std::size_t a, std::size_t b) {
    tweedie_gradient_range(margins, labels, weights, variance_power, out, a, b);
  });
}

KV_VECTOR_KERNEL void exp_in_place(std::span<float> values) {
  // Computes the groups the vector exponential refuses, and the last values, one at a time.
  const auto scalar_exp = [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i) values[i] = std::exp(values[i]);
  };
  // Runs on the calling thread over the whole span, with no row chunking.
  by_groups(
      0, values.size(),
      [&](std::size_t i) KV_LAMBDA_INLINE {
        const f32x4 m = load4(values.data() + i);
        if (!exp_in_range(m)) return false;
        store4(values.data() + i, exp_f32x4(m));
        return true;
      },
      scalar_exp);
}

}  // namespace kelvara::simd
