// Cox proportional hazards ("survival:cox"): the negative partial log-likelihood
// with tied times sharing one risk set (Breslow). A label's magnitude is the time;
// a positive label is an observed event, zero or negative a row censored then.
// Margins are log hazard ratios.
#pragma once

#include <cstddef>
#include <vector>

#include "objective/loss.hpp"

namespace kelvara::objective {

class Cox final : public Loss {
 public:
  std::string_view name() const override { return "survival:cox"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Hazard ratios e^m (32-bit exp, no clamp).
  void pred_transform(std::span<float> values) const override;
  // ln v (32-bit log, no clamp).
  void probs_to_margins(std::span<float> values) const override;
  // Hazard ratios must be > 0.
  Status validate_base_score(double base_score) const override;
  // "cox-nloglik".
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }
};

// Row indices by increasing |label| (sign ignored), stable; a parallel merge sort
// for large inputs gives the same order.
std::vector<std::size_t> abs_label_order(std::span<const float> labels);

}  // namespace kelvara::objective
