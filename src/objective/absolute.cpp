/*
 * The absolute-error objective recomputes one scale per output from the current residuals at every
 * gradient call and uses it to smooth the absolute error into a curve with a positive hessian.
 * residual_scales is shared with other robust losses through the header. base_margins_info starts
 * from the weighted label mean of each column. It then takes one Newton step, using fit_stump on
 * the gradients at that mean, so the intercept comes from the same scaled loss that training uses.
 */
#include "objective/absolute.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvara::objective {

// rows comes from margins.size() / n, and n == 0 gives an empty result. Worked example: n = 1, no
// weights, residuals 1 and 4 give square roots 1 and 2, a sum of 3, a mean of 1.5 and d = 2.25.
std::vector<float> residual_scales(std::span<const float> margins, std::span<const float> labels,
                                   std::size_t label_stride, Weights weights, std::size_t n) {
  std::vector<float> scales(n, 0.0f);
  const std::size_t rows = n == 0 ? 0 : margins.size() / n;
  double total = 0.0;
  if (weights) {
    for (float w : *weights) total += static_cast<double>(w);
  } else {
    total = static_cast<double>(rows);
  }
  if (std::fabs(total) < 1e-6) return scales;
  std::vector<double> sums(n, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    const float w = weights ? (*weights)[r] : 1.0f;
    // Skipping weight-0 rows keeps a NaN residual in such a row out of the sum, since NaN times 0
    // is still NaN.
    if (weights && w == 0.0f) continue;
    for (std::size_t k = 0; k < n; ++k) {
      // With label_stride 1, every output of a row reads the row's single label.
      const float y = labels[r * label_stride + (label_stride == 1 ? 0 : k)];
      const float root = std::sqrt(std::fabs(margins[r * n + k] - y));
      sums[k] += static_cast<double>(weights ? w * root : root);
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const double mean = sums[k] / total;
    scales[k] = static_cast<float>(mean * mean);
  }
  return scales;
}

namespace {

// The gradient is e*c and the hessian is c, with c = d/hypot(d, e). With d = 3 and e = 4, h = 5,
// so c = 0.6, the gradient is 2.4 and the hessian is 0.6. With d = 0 and e = 0, c = 1, which gives
// squared-error steps. With d = 0 and e != 0, both are 0.
void absolute_cells(const RowViews& v, std::span<const float> scales) {
  const std::size_t n = scales.size();
  const std::size_t rows = v.margins.size() / n;
  for (std::size_t r = 0; r < rows; ++r) {
    const float w = v.weights ? (*v.weights)[r] : 1.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = r * n + k;
      if (v.weights && w == 0.0f) {
        v.out[i] = {0.0f, 0.0f};
        continue;
      }
      const float d = scales[k];
      const float e = v.margins[i] - v.labels[i];
      const float h = std::hypot(d, e);
      const float c = h > 0.0f ? d / h : 1.0f;
      v.out[i] = v.weights ? GradPair{(e * w) * c, w * c} : GradPair{e * c, c};
    }
  }
}

}  // namespace

void AbsoluteError::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                             std::span<GradPair> out) const {
  const std::size_t n = n_outputs_;
  const std::vector<float> scales = residual_scales(margins, labels, n, weights, n);
  rowwise_cells(n, margins, labels, n, weights, out, [&](const RowViews& v) { absolute_cells(v, scales); });
}

std::vector<float> AbsoluteError::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t n = n_outputs_;
  const std::span<const float> labels = labels_of(info);
  // A broken layout cannot be estimated (and must not be read past).
  if (!info.check_layout() || (info.labels && info.n_targets != n))
    return std::vector<float>(n, std::numeric_limits<float>::quiet_NaN());
  const std::vector<float> zeros(n, 0.0f);
  // Fewer labels than one full row leaves nothing to average.
  if (!info.weights && labels.size() < n) return zeros;
  if (info.weights) {
    if (info.weights->empty()) return zeros;
    double total = 0.0;
    for (float w : *info.weights) total += static_cast<double>(w);
    if (std::fabs(total) < 1e-6) return zeros;
  }
  // Integer division drops a trailing partial row, and labels.first(rows * n) below matches that.
  const std::size_t rows = labels.size() / n;
  std::vector<float> means(n);
  std::vector<float> column(rows);
  for (std::size_t k = 0; k < n; ++k) {
    // Each column is copied out so weighted_label_mean can work on it as a single-label view with
    // the same weights.
    for (std::size_t r = 0; r < rows; ++r) column[r] = labels[r * n + k];
    data::MetaInfo view;
    view.n_rows = rows;
    view.labels = std::span<const float>(column);
    view.weights = info.weights;
    means[k] = static_cast<float>(weighted_label_mean(view));
  }
  std::vector<float> margins(rows * n);
  for (std::size_t r = 0; r < rows; ++r) std::copy(means.begin(), means.end(), margins.begin() + r * n);
  std::vector<GradPair> gradients(rows * n);
  gradient(margins, labels.first(rows * n), info.weights, gradients);
  const std::vector<float> step = fit_stump(gradients, n);
  std::vector<float> intercepts(n);
  for (std::size_t k = 0; k < n; ++k) intercepts[k] = means[k] + step[k];
  return intercepts;
}

Status AbsoluteError::validate_info(const data::MetaInfo& info) const {
  // Only the column count is checked, and any label value is accepted.
  const std::uint64_t columns = label_columns(info);
  if (columns != n_outputs_) return fail(label_columns_mismatch(columns, n_outputs_));
  return {};
}

DefaultMetric AbsoluteError::default_metric() const { return DefaultMetric::plain("mae"); }

}  // namespace kelvara::objective
