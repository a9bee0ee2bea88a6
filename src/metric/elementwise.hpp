// Elementwise metrics computed in 32-bit arithmetic: root mean squared log
// error, mean absolute percentage error and the pseudo-Huber error.
#pragma once

#include "metric/cell_metric.hpp"

namespace kelvara::metric {

// (ln(1 + y) - ln(1 + p))^2, finished with a square root.
class Rmsle final : public CellMetric<Rmsle> {
 public:
  std::string_view name() const override { return "rmsle"; }
  bool maximize() const override { return false; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const;
};

// |(y - p) / y|; a label of 0 gives whatever the quotient gives.
class Mape final : public CellMetric<Mape> {
 public:
  std::string_view name() const override { return "mape"; }
  bool maximize() const override { return false; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const;
};

// slope^2 (sqrt(1 + ((y - p) / slope)^2) - 1).
class PseudoHuberError final : public CellMetric<PseudoHuberError> {
 public:
  explicit PseudoHuberError(float slope) : slope_(slope) {}
  std::string_view name() const override { return "mphe"; }
  bool maximize() const override { return false; }
  float slope() const { return slope_; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const;

 private:
  float slope_;
};

}  // namespace kelvara::metric
