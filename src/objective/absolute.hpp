// "reg:absoluteerror": a smoothed absolute error with one output per label column.
#pragma once

#include "objective/loss.hpp"

namespace kelvara::objective {

// Each output k has a scale d_k recomputed at every call from the current residuals;
// a cell with residual e gets the gradient of d_k sqrt(d_k^2 + e^2) and the hessian
// d_k / sqrt(d_k^2 + e^2): quadratic near e = 0, absolute with slope d_k far away.
class AbsoluteError final : public Loss {
 public:
  // n_outputs outputs and label columns; 0 counts as 1.
  explicit AbsoluteError(std::uint64_t n_outputs = 1) : n_outputs_(n_outputs == 0 ? 1 : n_outputs) {}

  std::string_view name() const override { return "reg:absoluteerror"; }
  std::uint64_t n_outputs() const override { return n_outputs_; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  Status validate_info(const data::MetaInfo& info) const override;
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }

 private:
  std::uint64_t n_outputs_;
};

// The per-output scale of a robust loss: d_k = (S_k / W)^2 with S_k the weighted sum
// of sqrt|p - y| over the rows (weight-0 rows skipped) and W the total weight (the
// row count without weights); all zero when |W| < 1e-6. Margins are rows x n; the
// labels are rows x n (`label_stride` = n) or one per row (`label_stride` = 1).
std::vector<float> residual_scales(std::span<const float> margins, std::span<const float> labels,
                                   std::size_t label_stride, Weights weights, std::size_t n);

}  // namespace kelvara::objective
