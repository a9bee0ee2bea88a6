// Binary log loss and classification error over probabilities.
#pragma once

#include "metric/cell_metric.hpp"

namespace kelvara::metric {

// -y ln max(p, eps) - (1 - y) ln max(1 - p, eps), each term left out when its
// label factor is 0; a NaN probability clamps to eps like any other too-small one.
class LogLoss final : public CellMetric<LogLoss> {
 public:
  std::string_view name() const override { return "logloss"; }
  bool maximize() const override { return false; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const;
};

// Share of cells whose label and prediction fall on different sides of 0.5.
class ErrorRate final : public CellMetric<ErrorRate> {
 public:
  std::string_view name() const override { return "error"; }
  bool maximize() const override { return false; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const;
};

// One log-loss term, the reference formula of LogLoss.
double log_loss_term(float p, float y);

}  // namespace kelvara::metric
