// The common frame of the elementwise metrics: every prediction scored against
// its own label, averaged with per-row weights broadcast over the label columns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "metric/metric.hpp"
#include "simd/sums.hpp"

namespace kelvara::metric {

// Row weights seen per cell: cell i weighs weights[i / width].
struct WeightView {
  std::span<const float> weights;
  std::uint64_t rows = 0;
  std::uint64_t width = 1;
};

using OptWeightView = std::optional<WeightView>;

// Runs sum(preds, labels, cell_weights, 0, n) when the sizes fit, NaN otherwise;
// the sums become finish(sums) when their weight total is positive, else 0.
template <class Sum, class Finish>
double eval_cells_frame(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view,
                        Sum&& sum, Finish&& finish) {
  if (preds.size() != labels.size()) return kNaN;
  simd::CellWeights cells;
  if (view) {
    std::uint64_t covered = 0;
    if (__builtin_mul_overflow(view->rows, view->width, &covered) || covered != labels.size()) return kNaN;
    cells = {view->weights, static_cast<std::size_t>(view->width)};
  }
  if (labels.empty()) return 0.0;
  const simd::Sums s = sum(preds, labels, cells, std::size_t{0}, labels.size());
  return s.total > 0 ? finish(s) : 0.0;
}

// Metrics that score cells implement eval_cells(preds, labels, view); this base
// gives them eval (one weight per cell) and eval_info (row weights broadcast over
// the label columns, without building per-cell weights).
template <class Derived>
class CellMetric : public Metric {
 public:
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override {
    OptWeightView view;
    if (weights) view = WeightView{*weights, weights->size(), 1};
    return self().eval_cells(predictions, labels, view);
  }

  double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const override {
    if (!info.check_layout()) return kNaN;
    const std::uint64_t width = info.labels ? info.n_targets : 1;
    const auto labels = info.labels.value_or(std::span<const float>{});
    if (width > 1) {
      std::uint64_t cells = 0;
      if (__builtin_mul_overflow(info.n_rows, width, &cells) || cells != labels.size()) return kNaN;
    }
    OptWeightView view;
    if (info.weights) view = WeightView{*info.weights, info.weights->size(), width};
    return self().eval_cells(predictions, labels, view);
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace kelvara::metric
