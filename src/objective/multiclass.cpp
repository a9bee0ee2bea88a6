/*
 * Works the softmax cross-entropy for K classes: it turns rows of margins into probabilities in
 * place, computes the gradient, estimates per-class intercepts from label shares and checks
 * labels. softmax_rows chooses a route from k and the input length: the scalar route for short
 * input, k < 2 or k from 5 to 7; four rows per vector for k from 2 to 4; one row at a time for k
 * >= 8. Any row or group that fails the range test falls back to softmax_rows_scalar, so each
 * complete row is transformed exactly once.
 */
#include "objective/multiclass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "simd/groups.hpp"
#include "simd/scalar.hpp"
#include "simd/softmax.hpp"
#include "simd/softmax_row.hpp"
#include "simd/vec4.hpp"

namespace kelvara::objective {
namespace multiclass {
namespace {

using namespace simd;

// One row of k >= 8 values; false (row untouched) when it fails the range test. The
// sum and its order are those of the gradient's vector route, so the transform and
// the gradient see the same probabilities.
KV_INLINE bool wide_row(float* m, std::size_t k) {
  float hi = 0.0f;
  // The range test must come first because the exponentials below overwrite the margins before the
  // normalizing factor is known, and a failing row has to stay intact for the scalar fallback.
  if (!wide_row_in_range(m, k, hi)) return false;
  const float r = wide_row_exps(m, k, hi, [m](std::size_t j, float e) { m[j] = e; });
  // Multiplying each exponential by the returned factor normalizes the row, so it sums to one.
  for (std::size_t j = 0; j < k; ++j) m[j] *= r;
  return true;
}

// Four rows of K = 2, 3 or 4 values, one row per lane; false (untouched) when any fails.
template <std::size_t K>
KV_INLINE bool narrow_group(float* m) {
  f32x4 e[K], r;
  if (!narrow_exps<K>(m, e, r)) return false;
  for (std::size_t c = 0; c < K; ++c) {
    const f32x4 p = e[c] * r;
    // Each vector e[c] holds class c of four rows, one row per lane; writing to lane * K + c puts
    // it back in row-major order. For example, with K = 3, lane 2 and class 1 go to m[7].
    for (int lane = 0; lane < 4; ++lane) m[lane * K + c] = p[lane];
  }
  return true;
}

template <std::size_t K>
KV_INLINE void narrow_rows(std::span<float> values, std::size_t rows) {
  std::size_t row = 0;
  // Only whole groups of four rows take the vector route; the remaining rows go to the scalar call
  // below. For example, with rows = 10, groups start at rows 0 and 4, and rows 8 and 9 are scalar.
  for (; row + 4 <= rows; row += 4)
    if (!narrow_group<K>(values.data() + row * K)) softmax_rows_scalar(values, K, row, row + 4);
  softmax_rows_scalar(values, K, row, rows);
}

}  // namespace

void softmax_rows_scalar(std::span<float> values, std::size_t k, std::size_t row_begin, std::size_t row_end) {
  for (std::size_t row = row_begin; row < row_end; ++row) {
    float* m = values.data() + row * k;
    const simd::ScalarRow r = simd::scalar_row(m, k);
    // Subtracting the row's top value keeps exp from overflowing and leaves the quotient
    // unchanged.
    for (std::size_t j = 0; j < k; ++j) m[j] = std::exp(m[j] - r.top) / r.sum;
  }
}

KV_VECTOR_KERNEL void softmax_rows(std::span<float> values, std::size_t k) {
  if (k == 0) return;
  // Values after the last complete row are left untouched. For example, size 7 with k = 3 gives 2
  // rows, and the seventh value is not changed.
  const std::size_t rows = values.size() / k;
  if (rows * k < kMinVectorLength || k < 2 || (k >= 5 && k <= 7)) {
    softmax_rows_scalar(values, k, 0, rows);
    return;
  }
  switch (k) {
    case 2: return narrow_rows<2>(values, rows);
    case 3: return narrow_rows<3>(values, rows);
    case 4: return narrow_rows<4>(values, rows);
    default: break;
  }
  for (std::size_t row = 0; row < rows; ++row)
    if (!wide_row(values.data() + row * k, k)) softmax_rows_scalar(values, k, row, row + 1);
}

}  // namespace multiclass

void Softmax::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                       std::span<GradPair> out) const {
  const std::size_t k = num_class_;
  rowwise_cells(k, margins, labels, 1, weights, out, [k](const RowViews& v) {
    const std::span<const float> w = v.weights.value_or(std::span<const float>{});
    // A missing weight vector is passed as an empty span, and the guard on k avoids dividing by
    // zero.
    simd::softmax_gradient_rows(v.margins, v.labels, w, k, v.out, 0, k == 0 ? 0 : v.margins.size() / k);
  });
}

void Softmax::pred_transform(std::span<float> values) const { multiclass::softmax_rows(values, num_class_); }

std::vector<float> Softmax::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = num_class_;
  const std::span<const float> y = labels_of(info);
  // Weights that do not fit the rows cannot be read: no estimate.
  if (!info.check_layout() || (info.labels && info.n_targets != 1))
    return std::vector<float>(k, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> counts(k, 0.0f);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const std::uint64_t c = simd::scalar::class_index(y[i]);
    // Labels that do not map to a class below k add no count, but their weight still enters the
    // total below.
    if (c >= k) continue;
    counts[c] += info.weights ? (*info.weights)[i] : 1.0f;
  }
  double total = 0.0;
  if (info.weights) {
    for (float w : *info.weights) total += static_cast<double>(w);
  } else {
    total = static_cast<double>(static_cast<float>(y.size()));
  }
  std::vector<float> b(k);
  for (std::size_t c = 0; c < k; ++c) {
    const float share = static_cast<float>(static_cast<double>(counts[c]) * (1.0 / total));
    // The 1e-6 keeps a class with no labels at a finite log.
    b[c] = std::log(share + 1e-6f);
  }
  float mean = 0.0f;
  const float kf = static_cast<float>(k);
  for (float v : b) mean += v / kf;
  // Centering makes the margins sum to zero, which leaves the softmax unchanged. For example,
  // counts 3 and 1 of 4 give logs -0.288 and -1.386, a mean of -0.837, and results of about 0.549
  // and -0.549.
  for (float& v : b) v -= mean;
  return b;
}

Status Softmax::validate_info(const data::MetaInfo& info) const {
  const float classes = static_cast<float>(num_class_);
  for (float y : labels_of(info))
    if (!(y >= 0.0f && y < classes && y - std::trunc(y) == 0.0f)) return fail(labels_outside_domain());
  return {};
}

DefaultMetric Softmax::default_metric() const { return DefaultMetric::plain("mlogloss"); }

}  // namespace kelvara::objective
