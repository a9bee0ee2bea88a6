/*
 * Computes gradients, prediction transforms and starting margins for the multi-level quantile and
 * expectile objectives. Both classes keep the configured levels as doubles for the default metric
 * and an f32 copy for all arithmetic. Gradients run row by row through rowwise_cells with one cell
 * per level: quantile cells use a tanh-smoothed pinball loss scaled per level by residual_scales,
 * while expectile cells first rebuild ordered expectiles from cumulative softplus gaps and then
 * chain the asymmetric squared loss back to each margin. Expectile::probs_to_margins inverts that
 * cumulative map, and base_margins_info relies on it to turn fitted levels into margins.
 */
#include "objective/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "objective/absolute.hpp"
#include "simd/scalar.hpp"

namespace kelvara::objective {
namespace {

// The 32-bit floats nearest to these constants.
constexpr float kPinballWidth = 0.04f;
// Lower bound on tanh(z)/z in the quantile hessian, so far-off residuals keep a positive
// curvature.
constexpr float kPinballRatioFloor = 3e-4f;
// Minimum spacing between consecutive expectiles, keeping them strictly increasing;
// probs_to_margins subtracts it back out.
constexpr float kExpectileGap = 1e-6f;

std::vector<float> narrow(std::span<const double> levels) {
  std::vector<float> out(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) out[i] = static_cast<float>(levels[i]);
  return out;
}

Status one_label_column(const data::MetaInfo& info) {
  // Checked only when labels are present; a layout without labels passes.
  if (info.labels && info.n_targets != 1) return fail(label_columns_mismatch(info.n_targets, 1));
  return {};
}

void quantile_rows(const RowViews& v, std::span<const float> scales, std::span<const float> levels) {
  const std::size_t n = levels.size();
  // With no levels there is nothing to write, and the row count below would divide by zero.
  if (n == 0) return;
  // Margins hold n cells per row, row-major by level; a trailing partial row is ignored.
  const std::size_t rows = v.margins.size() / n;
  for (std::size_t r = 0; r < rows; ++r) {
    GradPair* out = v.out.data() + r * n;
    const float w = v.weights ? (*v.weights)[r] : 1.0f;
    // Zero-weight rows get zero gradient and hessian without evaluating the loss.
    if (v.weights && w == 0.0f) {
      std::fill(out, out + n, GradPair{0.0f, 0.0f});
      continue;
    }
    const float y = v.labels[r];
    for (std::size_t k = 0; k < n; ++k) {
      const float s = scales[k];
      // A non-positive or NaN scale leaves this level without gradient instead of dividing by zero
      // in z.
      if (!(s > 0.0f)) {
        out[k] = {0.0f, 0.0f};
        continue;
      }
      // The residual is measured in units of 4% of the level's scale, so the smoothing band widens
      // with the scale.
      const float z = (v.margins[r * n + k] - y) / (s * kPinballWidth);
      const float t = std::tanh(z);
      // (t + 1) / 2 moves from 0 to 1 as the margin passes the label, so grad tends to s * (1 -
      // level) above and -s * level below; e.g. s = 1, level 0.9, margin far above: 0.5 * (2 -
      // 1.8) = 0.1.
      const float grad = (s * 0.5f) * ((t + 1.0f) - 2.0f * levels[k]) * w;
      // tanh(z)/z never falls below sech^2(z) and stays positive; fmax floors a NaN ratio.
      const float ratio = z == 0.0f ? 1.0f : std::fmax(t / z, kPinballRatioFloor);
      // 12.5 is 0.5 / kPinballWidth: the exact derivative of grad is 12.5 * sech^2(z) * w, with
      // sech^2 replaced here by the larger tanh(z)/z.
      out[k] = {grad, 12.5f * ratio * w};
    }
  }
}

// The expectiles of one row of margins into q (n values).
void expectiles_of(const float* m, std::size_t n, float* q) {
  q[0] = m[0];
  // Each step adds a positive amount, so q increases strictly for finite margins; e.g. margins {2,
  // 0} give q = {2, 2 + ln 2 + 1e-6}.
  for (std::size_t k = 1; k < n; ++k) q[k] = q[k - 1] + softplus(m[k]) + kExpectileGap;
}

void expectile_rows(const RowViews& v, std::span<const float> levels) {
  const std::size_t n = levels.size();
  if (n == 0) return;
  const std::size_t rows = v.margins.size() / n;
  // Per-call scratch: q, then r_k * b_k and b_k.
  std::vector<float> q(n), rb(n), b(n);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* m = v.margins.data() + r * n;
    GradPair* out = v.out.data() + r * n;
    const float y = v.labels[r];
    const float w = v.weights ? (*v.weights)[r] : 1.0f;
    expectiles_of(m, n, q.data());
    for (std::size_t k = 0; k < n; ++k) {
      const float res = q[k] - y;
      // Residuals at or above the label weigh 1 - level, those below weigh level; e.g. level 0.2
      // weighs 0.8 above and 0.2 below.
      b[k] = res >= 0.0f ? 1.0f - levels[k] : levels[k];
      rb[k] = res * b[k];
    }
    for (std::size_t e = 0; e < n; ++e) {
      // Expectile k depends on margins 0 ... k: the sums run over k >= e in level order.
      float g = 0.0f, h = 0.0f;
      for (std::size_t k = e; k < n; ++k) {
        g += w * rb[k];
        h += w * b[k];
      }
      // For e > 0, dq_k/dm_e is the logistic of m_e, the slope of softplus, with the exponent
      // capped against overflow; m_0 enters every q_k directly, so its factor is 1. The hessian
      // keeps only chain squared, leaving out the softplus curvature term.
      const float chain = e == 0 ? 1.0f : 1.0f / (1.0f + std::exp(std::fmin(-m[e], simd::scalar::kLogisticExpCap)));
      out[e] = {g * chain, h * (chain * chain)};
    }
  }
}

}  // namespace

// Splitting at zero means exp only ever gets a non-positive argument and cannot overflow.
float softplus(float x) { return x > 0.0f ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

// levels32_ is declared after levels_, so narrow reads the moved-in vector.
Quantile::Quantile(std::vector<double> levels) : levels_(std::move(levels)), levels32_(narrow(levels_)) {}

void Quantile::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        std::span<GradPair> out) const {
  const std::size_t n = levels32_.size();
  // One scale per level, computed over all rows before any row is processed.
  const std::vector<float> scales = residual_scales(margins, labels, 1, weights, n);
  rowwise_cells(n, margins, labels, 1, weights, out, [&](const RowViews& v) { quantile_rows(v, scales, levels32_); });
}

void Quantile::pred_transform(std::span<float> values) const {
  const std::size_t n = levels32_.size();
  if (n == 0) return;
  // Only complete rows of n values are sorted; a trailing partial row stays as it is.
  for (std::size_t row = 0; row + n <= values.size(); row += n) {
    float* v = values.data() + row;
    // Insertion by strict comparison: a NaN neither moves nor lets values past it.
    for (std::size_t i = 1; i < n; ++i) {
      const float x = v[i];
      std::size_t j = i;
      for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
      v[j] = x;
    }
  }
}

std::vector<float> Quantile::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t n = levels32_.size();
  const std::span<const float> y = labels_of(info);
  std::vector<float> out(n, std::numeric_limits<float>::quiet_NaN());
  // Without labels (or with a layout that cannot be read) there is no estimate.
  if (y.empty() || !info.check_layout() || info.n_targets != 1) return out;
  const std::size_t count = y.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // stable_sort keeps equal labels in row order, so ties resolve the same way on every call.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return y[a] < y[b]; });
  if (!info.weights) {
    // With d = count + 1, levels up to 1/d take the smallest label and from count/d the largest;
    // e.g. 3 labels, level 0.5: d * a = 2, g = 1, j = 1, weight 0, so the middle label.
    const double d = static_cast<double>(count) + 1.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double a = levels32_[k];
      if (1.0 / d >= a) {
        out[k] = y[order.front()];
      } else if (static_cast<double>(count) / d <= a) {
        out[k] = y[order.back()];
      } else {
        // Linear interpolation at the 1-based position d * a.
        const double g = std::floor(d * a) - 1.0;
        // The two bounds above keep 1 < d * a < count, so j and j + 1 stay inside the sorted
        // labels.
        const auto j = static_cast<std::size_t>(g);
        const float lo = y[order[j]], hi = y[order[j + 1]];
        out[k] = static_cast<float>((d * a - 1.0 - g) * static_cast<double>(hi - lo) + static_cast<double>(lo));
      }
    }
    return out;
  }
  const std::span<const float> w = *info.weights;
  std::vector<float> cumulative(count);
  float running = 0.0f;
  // Cumulative weight in label order, summed in 32 bits because running is a float.
  for (std::size_t i = 0; i < count; ++i) cumulative[i] = running += w[order[i]];
  const float total = cumulative.back();
  for (std::size_t k = 0; k < n; ++k) {
    const float target = levels32_[k] * total;
    const auto first = std::lower_bound(cumulative.begin(), cumulative.end(), target);
    // First sorted label whose cumulative weight reaches level * total; the min falls back to the
    // largest label when no entry reaches the target.
    const auto pos = std::min(count - 1, static_cast<std::size_t>(first - cumulative.begin()));
    out[k] = y[order[pos]];
  }
  return out;
}

Status Quantile::validate_info(const data::MetaInfo& info) const { return one_label_column(info); }

DefaultMetric Quantile::default_metric() const { return DefaultMetric::quantile(levels_); }

Expectile::Expectile(std::vector<double> levels) : levels_(std::move(levels)), levels32_(narrow(levels_)) {}

void Expectile::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                         std::span<GradPair> out) const {
  rowwise_cells(levels32_.size(), margins, labels, 1, weights, out,
                [&](const RowViews& v) { expectile_rows(v, levels32_); });
}

void Expectile::pred_transform(std::span<float> values) const {
  const std::size_t n = levels32_.size();
  if (n == 0) return;
  for (std::size_t row = 0; row + n <= values.size(); row += n) {
    float* v = values.data() + row;
    // The same cumulative map as expectiles_of, applied in place to each complete row.
    for (std::size_t k = 1; k < n; ++k) v[k] = v[k - 1] + softplus(v[k]) + kExpectileGap;
  }
}

void Expectile::probs_to_margins(std::span<float> values) const {
  // From the end, so that every gap is taken between untransformed values.
  for (std::size_t i = values.size(); i-- > 1;) {
    // The gap less kExpectileGap is the softplus value to invert, floored at kExpectileGap so the
    // log stays finite when neighbours do not increase.
    const float a = std::fmax(values[i] - values[i - 1] - kExpectileGap, kExpectileGap);
    // a + ln(1 - e^-a) equals ln(e^a - 1), the inverse of softplus; expm1 keeps precision for
    // small a.
    values[i] = a + std::log(-std::expm1(-a));
  }
}

std::vector<float> Expectile::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t n = levels32_.size();
  // An unreadable layout or several label columns gives NaN for every level; unlike Quantile,
  // missing labels do not end here.
  if (!info.check_layout() || (info.labels && info.n_targets != 1))
    return std::vector<float>(n, std::numeric_limits<float>::quiet_NaN());
  // Each level starts from the weighted label mean and moves by one stump step from it.
  const float t = static_cast<float>(weighted_label_mean(info));
  const std::span<const float> y = labels_of(info);
  std::vector<GradPair> cells(y.size() * n);
  for (std::size_t r = 0; r < y.size(); ++r) {
    const float w = info.weights ? (*info.weights)[r] : 1.0f;
    const float e = t - y[r];
    for (std::size_t k = 0; k < n; ++k) {
      const float b = e >= 0.0f ? 1.0f - levels32_[k] : levels32_[k];
      // Gradient and hessian of the asymmetric squared loss at the mean, one cell per row and
      // level.
      cells[r * n + k] = {e * b * w, b * w};
    }
  }
  const std::vector<float> step = fit_stump(cells, n);
  std::vector<float> q(n);
  for (std::size_t k = 0; k < n; ++k) q[k] = t + step[k];
  // Keep the estimates ordered; fmax lets a number win over NaN.
  for (std::size_t k = 1; k < n; ++k) q[k] = std::fmax(q[k], q[k - 1]);
  // The whole q is one row of n values, so the ordered estimates become margins that
  // pred_transform maps back to q, up to the gap floor between equal neighbours.
  probs_to_margins(q);
  return q;
}

Status Expectile::validate_info(const data::MetaInfo& info) const { return one_label_column(info); }

DefaultMetric Expectile::default_metric() const { return DefaultMetric::expectile(levels_); }

}  // namespace kelvara::objective
