// Root mean squared and mean absolute error.
#pragma once

#include "metric/cell_metric.hpp"

namespace kelvara::metric {

// Names itself as CellMetric's template argument; eval_cells below is a plain member, not an
// override.
class Rmse final : public CellMetric<Rmse> {
 public:
  std::string_view name() const override { return "rmse"; }
  // An error score, so smaller is better.
  bool maximize() const override { return false; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const;
};

class Mae final : public CellMetric<Mae> {
 public:
  std::string_view name() const override { return "mae"; }
  // As with RMSE, lower is better; only the distance kind and the finisher differ.
  bool maximize() const override { return false; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const;
};

}  // namespace kelvara::metric
