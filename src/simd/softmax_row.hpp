// One softmax row, shared by the gradient and the probability transform so both
// see the same probabilities: the scalar route, and the vector routes' range tests
// and exponentials.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "simd/vec4.hpp"

namespace kelvara::simd {

// The scalar route: the row's largest value (NaN ignored, so every exponent is at
// most 0) and its sum of e^(m - top), added in 64 bits and narrowed to 32.
// Probability j is std::exp(m[j] - top) / sum.
struct ScalarRow {
  float top;
  float sum;
};
KV_INLINE ScalarRow scalar_row(const float* m, std::size_t k) {
  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < k; ++j) top = m[j] > top ? m[j] : top;
  double sum = 0.0;
  for (std::size_t j = 0; j < k; ++j) sum += static_cast<double>(std::exp(m[j] - top));
  return {top, static_cast<float>(sum)};
}

// True when every value is finite and the largest minus the smallest is at most
// the exponent guard, so every e^(m - max) lies in [e^-80, 1]; `hi` gets the largest.
KV_INLINE bool wide_row_in_range(const float* m, std::size_t k, float& hi) {
  constexpr float kFloatMax = std::numeric_limits<float>::max();
  const std::size_t whole = k / 4 * 4;
  f32x4 top = load4(m), bottom = top;
  i32x4 finite = abs4(top) <= kFloatMax;
  for (std::size_t j = 4; j < whole; j += 4) {
    const f32x4 x = load4(m + j);
    top = max4(top, x);
    bottom = min4(bottom, x);
    finite &= abs4(x) <= kFloatMax;
  }
  if (!all4(finite)) return false;
  hi = std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
  float lo = std::min(std::min(bottom[0], bottom[1]), std::min(bottom[2], bottom[3]));
  for (std::size_t j = whole; j < k; ++j) {
    if (!std::isfinite(m[j])) return false;
    hi = std::max(hi, m[j]);
    lo = std::min(lo, m[j]);
  }
  return hi - lo <= kExpGuard;
}

// The exponentials e^(m - hi) of a row of k >= 8 values that passed the range
// test, handed to sink(j, e) in order; returns the reciprocal of their 32-bit sum,
// added per lane, the lanes combined as (l0 + l2) + (l1 + l3), then the tail.
template <class Sink>
KV_INLINE float wide_row_exps(const float* m, std::size_t k, float hi, Sink&& sink) {
  const std::size_t whole = k / 4 * 4;
  f32x4 acc = splat(0.0f);
  for (std::size_t j = 0; j < whole; j += 4) {
    const f32x4 e = exp_f32x4(load4(m + j) - hi);
    acc += e;
    for (int lane = 0; lane < 4; ++lane) sink(j + lane, e[lane]);
  }
  float sum = (acc[0] + acc[2]) + (acc[1] + acc[3]);
  for (std::size_t j = whole; j < k; ++j) {
    const float e = std::exp(m[j] - hi);
    sink(j, e);
    sum += e;
  }
  return 1.0f / sum;
}

// The same test for four rows of K = 2, 3 or 4 values held one row per lane
// (x[c] holds class c of each row); `top` gets each row's largest value.
template <std::size_t K>
KV_INLINE bool narrow_rows_in_range(const f32x4 (&x)[K], f32x4& top) {
  constexpr float kFloatMax = std::numeric_limits<float>::max();
  f32x4 bottom = x[0];
  top = x[0];
  i32x4 finite = abs4(x[0]) <= kFloatMax;
  for (std::size_t c = 1; c < K; ++c) {
    top = max4(top, x[c]);
    bottom = min4(bottom, x[c]);
    finite &= abs4(x[c]) <= kFloatMax;
  }
  return all4(finite & ((top - bottom) <= kExpGuard));
}

// Loads four rows of K values starting at m (one row per lane) and gives each
// class's e^(x - row max) and the reciprocal of each row's 32-bit sum; false when
// any of the rows fails the range test.
template <std::size_t K>
KV_INLINE bool narrow_exps(const float* m, f32x4 (&e)[K], f32x4& r) {
  f32x4 x[K];
  for (std::size_t c = 0; c < K; ++c) x[c] = f32x4{m[c], m[K + c], m[2 * K + c], m[3 * K + c]};
  f32x4 top;
  if (!narrow_rows_in_range<K>(x, top)) return false;
  f32x4 sum = e[0] = exp_f32x4(x[0] - top);
  for (std::size_t c = 1; c < K; ++c) sum += e[c] = exp_f32x4(x[c] - top);
  r = 1.0f / sum;
  return true;
}

}  // namespace kelvara::simd
