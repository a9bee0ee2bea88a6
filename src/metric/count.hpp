// Negative log-likelihoods of the count and severity objectives, over predicted
// means clamped to at least 1e-8 (a NaN mean counts as 1e-8).
#pragma once

#include <string>
#include <utility>

#include "metric/cell_metric.hpp"

namespace kelvara::metric {

// q - y ln q (no log-factorial term).
class PoissonNLogLik final : public CellMetric<PoissonNLogLik> {
 public:
  std::string_view name() const override { return "poisson-nloglik"; }
  bool maximize() const override { return false; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const;
};

// ln q + y / q.
class GammaNLogLik final : public CellMetric<GammaNLogLik> {
 public:
  std::string_view name() const override { return "gamma-nloglik"; }
  bool maximize() const override { return false; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const;
};

// q^(2 - rho) / (2 - rho) - y q^(1 - rho) / (1 - rho) with the unrounded power.
class TweedieNLogLik final : public CellMetric<TweedieNLogLik> {
 public:
  TweedieNLogLik(std::string name, double rho) : name_(std::move(name)), rho_(rho) {}
  std::string_view name() const override { return name_; }
  bool maximize() const override { return false; }
  double rho() const { return rho_; }
  double eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const;

 private:
  std::string name_;
  double rho_;
};

}  // namespace kelvara::metric
