/*
 * Computes softmax gradients and hessians for rows of k classes, choosing a vector layout from k
 * and handing rows or groups that fail the range test to the scalar kernel. softmax_gradient_rows
 * routes by k: narrow_rows drives four-row groups through narrow_group for k = 2 to 4, and
 * wide_row handles one row at a time for k >= 8. Both draw their range tests and exponentials from
 * the softmax_row.hpp helpers that the probability transform also uses. softmax_cell applies the
 * same per-class formula as the scalar kernel.
 */
#include "simd/softmax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "simd/gradient.hpp"
#include "simd/scalar.hpp"
#include "simd/softmax_row.hpp"
#include "simd/vec4.hpp"

namespace kelvara::simd {
namespace {

// An empty slice means weight 1 for every row.
KV_INLINE float weight_at(std::span<const float> weights, std::size_t row) {
  return weights.empty() ? 1.0f : weights[row];
}

// Gradient and hessian of one class from its probability, in 32 bits.
KV_INLINE GradPair softmax_cell(float p, bool is_label, float w) {
  // The hessian 2p(1 - p)w is floored, so a class with p near 0 or 1 still gets a positive
  // hessian.
  return {(is_label ? p - 1.0f : p) * w, std::max(2.0f * p * (1.0f - p) * w, scalar::kHessFloor)};
}

// One row of k >= 8 classes; false when the row fails the range test.
KV_INLINE bool wide_row(const float* m, std::size_t k, float w, std::uint64_t label, GradPair* g) {
  // This starting value is used only if the range test fails; on success the test overwrites it
  // with the row's largest margin.
  float hi = 0.0f;
  if (!wide_row_in_range(m, k, hi)) return false;
  // First pass: the exponentials into the gradient fields; then scale by the
  // reciprocal of the row sum.
  const float r = wide_row_exps(m, k, hi, [g](std::size_t j, float e) { g[j].grad = e; });
  for (std::size_t j = 0; j < k; ++j) g[j] = softmax_cell(g[j].grad * r, j == label, w);
  return true;
}

// Four rows of K = 2, 3 or 4 classes, one row per lane; false when any row fails.
template <std::size_t K>
KV_INLINE bool narrow_group(const float* m, const float* labels, std::span<const float> weights, std::size_t row,
                            GradPair* g) {
  // Each e[c] holds class c of the four rows, one row per lane, and r holds each row's reciprocal
  // sum.
  f32x4 e[K], r;
  if (!narrow_exps<K>(m, e, r)) return false;
  // The group covers rows row to row + 3, so four consecutive weights are available.
  const f32x4 w = weights.empty() ? splat(1.0f) : load4(weights.data() + row);
  std::uint64_t label[4];
  for (int lane = 0; lane < 4; ++lane) label[lane] = scalar::class_index(labels[lane]);
  for (std::size_t c = 0; c < K; ++c) {
    const f32x4 p = e[c] * r;
    // A lane is all ones where that row's label equals class c, for select4. A label of K or more
    // matches no class, as in the scalar kernel.
    const i32x4 is_label = i32x4{-(label[0] == c), -(label[1] == c), -(label[2] == c), -(label[3] == c)};
    const f32x4 grad = select4(is_label, p - 1.0f, p) * w;
    const f32x4 hess = max4(2.0f * p * (1.0f - p) * w, splat(scalar::kHessFloor));
    // The lanes are spread back into row-major order: lane `lane` is row + lane, so class c lands
    // at lane * K + c.
    for (int lane = 0; lane < 4; ++lane) g[lane * K + c] = {grad[lane], hess[lane]};
  }
  return true;
}

// Rows left over after the last whole group of four go to the scalar kernel; when none are left,
// that call processes no rows.
template <std::size_t K>
KV_INLINE void narrow_rows(std::span<const float> margins, std::span<const float> labels,
                           std::span<const float> weights, std::span<GradPair> out, std::size_t row_begin,
                           std::size_t row_end) {
  std::size_t row = row_begin;
  for (; row + 4 <= row_end; row += 4)
    if (!narrow_group<K>(margins.data() + row * K, labels.data() + row, weights, row, out.data() + row * K))
      scalar::softmax_gradient_rows_scalar(margins, labels, weights, K, out, row, row + 4);
  scalar::softmax_gradient_rows_scalar(margins, labels, weights, K, out, row, row_end);
}

}  // namespace

// Inputs of fewer than 16 cells use the scalar kernel; for example, 5 rows of k = 3 make 15 cells.
// The scalar kernel also takes k < 2 and k from 5 to 7.
KV_VECTOR_KERNEL void softmax_gradient_rows(std::span<const float> margins, std::span<const float> labels,
                                            std::span<const float> weights, std::size_t k, std::span<GradPair> out,
                                            std::size_t row_begin, std::size_t row_end) {
  const std::size_t rows = row_end - row_begin;
  if (rows * k < kMinVectorLength || (k >= 5 && k <= 7) || k < 2) {
    scalar::softmax_gradient_rows_scalar(margins, labels, weights, k, out, row_begin, row_end);
    return;
  }
  switch (k) {
    case 2: return narrow_rows<2>(margins, labels, weights, out, row_begin, row_end);
    case 3: return narrow_rows<3>(margins, labels, weights, out, row_begin, row_end);
    case 4: return narrow_rows<4>(margins, labels, weights, out, row_begin, row_end);
    default: break;
  }
  // For k >= 8, each row is tried separately, and only a failing row is recomputed by the scalar
  // kernel.
  for (std::size_t row = row_begin; row < row_end; ++row) {
    const std::uint64_t label = scalar::class_index(labels[row]);
    if (!wide_row(margins.data() + row * k, k, weight_at(weights, row), label, out.data() + row * k))
      scalar::softmax_gradient_rows_scalar(margins, labels, weights, k, out, row, row + 1);
  }
}

}  // namespace kelvara::simd
