/*
 * Sums the squared or absolute differences between predictions and labels over a range of cells,
 * together with their weight total, four cells per step in double precision. distance_sum sends
 * short ranges to the scalar kernel. Otherwise by_layout picks one instantiation of lane_sums for
 * the distance kind and weight layout, so these choices are made once per call, not once per cell.
 * lane_sums then hands its leftover cells to that same scalar kernel.
 */
#include "simd/distance.hpp"

#include <cmath>

#include "simd/gradient.hpp"
#include "simd/vec4.hpp"

namespace kelvara::simd {
namespace {

template <Distance Kind>
KV_INLINE double term(float p, float y) {
  // Both floats are widened before the subtraction, so the difference and its square are formed in
  // double.
  const double d = static_cast<double>(p) - static_cast<double>(y);
  return Kind == Distance::Squared ? d * d : std::fabs(d);
}

// Weight of cell i: Stride 1 reads the weights directly, 0 means the view's stride.
template <std::size_t Stride>
KV_INLINE double weight(const float* w, std::size_t stride, std::size_t i) {
  // With a view stride of 3, cells 0 to 2 read w[0] and cell 4 reads w[1].
  return Stride == 1 ? w[i] : w[i / stride];
}

template <Distance Kind, bool Weighted, std::size_t Stride>
KV_INLINE Sums lane_sums(std::span<const float> preds, std::span<const float> labels, const CellWeights& weights,
                         std::size_t begin, std::size_t end) {
  const float* p = preds.data();
  const float* y = labels.data();
  const float* w = weights.values.data();
  const std::size_t stride = weights.stride;
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0, t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  std::size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const double d0 = term<Kind>(p[i], y[i]), d1 = term<Kind>(p[i + 1], y[i + 1]);
    const double d2 = term<Kind>(p[i + 2], y[i + 2]), d3 = term<Kind>(p[i + 3], y[i + 3]);
    if constexpr (Weighted) {
      const double w0 = weight<Stride>(w, stride, i), w1 = weight<Stride>(w, stride, i + 1);
      const double w2 = weight<Stride>(w, stride, i + 2), w3 = weight<Stride>(w, stride, i + 3);
      s0 = __builtin_fma(d0, w0, s0);
      s1 = __builtin_fma(d1, w1, s1);
      s2 = __builtin_fma(d2, w2, s2);
      s3 = __builtin_fma(d3, w3, s3);
      t0 += w0;
      t1 += w1;
      t2 += w2;
      t3 += w3;
    } else {
      s0 += d0;
      s1 += d1;
      s2 += d2;
      s3 += d3;
    }
  }
  // Without weights the total is the cell count: each lane holds the number of four-cell steps.
  // With begin 0 and end 18, the loop leaves i at 16, so each lane holds 4 and the lanes give 16;
  // the tail then adds cells 16 and 17.
  if constexpr (!Weighted) t0 = t1 = t2 = t3 = static_cast<double>((i - begin) / 4);
  const Sums tail = scalar::distance_sum(Kind, preds, labels, weights, i, end);
  return {tail.sum + ((s0 + s2) + (s1 + s3)), tail.total + ((t0 + t2) + (t1 + t3))};
}

template <Distance Kind>
KV_INLINE Sums by_layout(std::span<const float> preds, std::span<const float> labels, const CellWeights& weights,
                         std::size_t begin, std::size_t end) {
  // Without weights the stride is never read, so the stride-1 instantiation is only a placeholder.
  if (!weights.present()) return lane_sums<Kind, false, 1>(preds, labels, weights, begin, end);
  if (weights.stride == 1) return lane_sums<Kind, true, 1>(preds, labels, weights, begin, end);
  return lane_sums<Kind, true, 0>(preds, labels, weights, begin, end);
}

}  // namespace

KV_VECTOR_KERNEL Sums distance_sum(Distance kind, std::span<const float> preds, std::span<const float> labels,
                                   const CellWeights& weights, std::size_t begin, std::size_t end) {
  if (end - begin < kMinVectorLength) return scalar::distance_sum(kind, preds, labels, weights, begin, end);
  return kind == Distance::Squared ? by_layout<Distance::Squared>(preds, labels, weights, begin, end)
                                   : by_layout<Distance::Absolute>(preds, labels, weights, begin, end);
}

}  // namespace kelvara::simd
