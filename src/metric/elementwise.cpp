/*
 * Implements RMSLE, MAPE and pseudo-Huber as per-cell terms evaluated in float. summer wraps each
 * term into the Sum callable that eval_cells_frame runs over the cells, and sum32 accumulates the
 * results in double.
 */
#include "metric/elementwise.hpp"

#include <cmath>

namespace kelvara::metric {
namespace {

// Σ term * w with the term and its product with the weight in 32 bits, widened
// into 64-bit sums in cell order.
template <class Term>
simd::Sums sum32(std::span<const float> preds, std::span<const float> labels, const simd::CellWeights& weights,
                 std::size_t begin, std::size_t end, Term term) {
  simd::Sums s;
  if (weights.present()) {
    for (std::size_t i = begin; i < end; ++i) {
      const float w = weights.at(i);
      // The product with the weight is rounded to float before widening, so each cell matches a
      // 32-bit computation.
      s.sum += static_cast<double>(term(preds[i], labels[i]) * w);
      s.total += static_cast<double>(w);
    }
  } else {
    for (std::size_t i = begin; i < end; ++i) s.sum += static_cast<double>(term(preds[i], labels[i]));
    // Unweighted cells weigh 1 each, so the total is the number of cells in the range.
    s.total = static_cast<double>(end - begin);
  }
  return s;
}

template <class Term>
auto summer(Term term) {
  return [term](std::span<const float> p, std::span<const float> y, const simd::CellWeights& w, std::size_t b,
                std::size_t e) { return sum32(p, y, w, b, e, term); };
}

double mean(const simd::Sums& s) { return s.sum / s.total; }

}  // namespace

double Rmsle::eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const {
  const auto term = [](float p, float y) {
    const float d = std::log1p(y) - std::log1p(p);
    return d * d;
  };
  // The finisher takes the square root of the weighted mean. For example, one cell with y = e - 1
  // and p = 0 gives d = 1 and a result of 1.
  return eval_cells_frame(preds, labels, view, summer(term), [](const simd::Sums& s) { return std::sqrt(mean(s)); });
}

double Mape::eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const {
  const auto term = [](float p, float y) { return std::fabs((y - p) / y); };
  return eval_cells_frame(preds, labels, view, summer(term), mean);
}

double PseudoHuberError::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                    const OptWeightView& view) const {
  // Copied into locals so the lambda captures plain floats, and slope2 is computed once rather
  // than per cell.
  const float slope = slope_;
  const float slope2 = slope * slope;
  const auto term = [slope, slope2](float p, float y) {
    // Example: slope 1 and y - p = 3 give z = 3 and a term of sqrt(10) - 1, about 2.16.
    const float z = (y - p) / slope;
    return slope2 * (std::sqrt(1.0f + z * z) - 1.0f);
  };
  return eval_cells_frame(preds, labels, view, summer(term), mean);
}

}  // namespace kelvara::metric
