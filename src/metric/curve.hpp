// Areas under the ROC and precision-recall curves of one binary label column,
// averaged over the label columns of a multi-target data set.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "metric/metric.hpp"

namespace kelvara::metric {

// One column of a row-major matrix: element j is values[offset + j * stride].
struct ColumnView {
  std::span<const float> values;
  std::size_t offset = 0;
  std::size_t stride = 1;

  static ColumnView plain(std::span<const float> values) { return {values, 0, 1}; }
  std::size_t size() const { return offset >= values.size() ? 0 : (values.size() - offset + stride - 1) / stride; }
  float operator[](std::size_t j) const { return values[offset + j * stride]; }
};

// A row is positive when its label exceeds 0.5 (NaN labels are negative).
inline bool is_positive(float label) { return label > 0.5f; }

// Shared frame: eval checks plain vectors, eval_info walks the label columns.
template <class Derived>
class CurveMetric : public Metric {
 public:
  bool maximize() const override { return true; }

  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override {
    if (predictions.size() != labels.size()) return kNaN;
    if (weights && weights->size() != predictions.size()) return kNaN;
    return self().eval_column(ColumnView::plain(predictions), ColumnView::plain(labels), weights);
  }

  double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const override {
    const auto labels = info.labels.value_or(std::span<const float>{});
    const std::size_t columns = info.labels ? static_cast<std::size_t>(info.n_targets) : 1;
    if (columns <= 1) {
      if (predictions.size() != labels.size()) return kNaN;
      if (info.weights && info.weights->size() != predictions.size()) return kNaN;
      return self().eval_column(ColumnView::plain(predictions), ColumnView::plain(labels), info.weights);
    }
    double total = 0.0;
    for (std::size_t c = 0; c < columns; ++c) {
      const ColumnView p{predictions, c, columns};
      const ColumnView y{labels, c, columns};
      if (p.size() != y.size() || (info.weights && info.weights->size() != y.size())) {
        total += kNaN;
        continue;
      }
      total += self().eval_column(p, y, info.weights);
    }
    return total / static_cast<double>(columns);
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// Rank statistic (Mann-Whitney); the weights play no part.
class Auc final : public CurveMetric<Auc> {
 public:
  std::string_view name() const override { return "auc"; }
  double eval_column(ColumnView predictions, ColumnView labels, Weights weights) const;
};

// Weighted step sweep over descending thresholds with trapezoids.
class AucPr final : public CurveMetric<AucPr> {
 public:
  std::string_view name() const override { return "aucpr"; }
  double eval_column(ColumnView predictions, ColumnView labels, Weights weights) const;
};

}  // namespace kelvara::metric
