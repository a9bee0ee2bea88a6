// Accelerated failure time ("survival:aft"): ln T = margin + sigma * Z with Z
// normal, logistic or extreme-value. Each row's target is an interval of times
// [lower, upper] from the label bounds: equal bounds an observed time, an upper
// bound of +inf right-censored, a lower bound <= 0 left-censored, otherwise
// interval-censored. Gradients are those of the interval's negative
// log-likelihood, with guarded limits where it underflows and clips on both.
#pragma once

#include "objective/enums.hpp"
#include "objective/loss.hpp"

namespace kelvara::objective {

class AftLoss final : public Loss {
 public:
  // The scale as configured; it is used narrowed to 32 bits.
  AftLoss(AftDistribution distribution, double scale)
      : scale_(static_cast<float>(scale)), distribution_(distribution) {}

  std::string_view name() const override { return "survival:aft"; }
  std::uint64_t n_outputs() const override { return 1; }
  // Every label an exactly observed time.
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // The label bounds when present, else the labels as exact times.
  void gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  // Times e^m (32-bit exp, no clamp).
  void pred_transform(std::span<float> values) const override;
  // ln 0.5, whatever the data.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // The metrics read margins.
  void eval_transform(std::span<float>) const override {}
  void probs_to_margins(std::span<float> values) const override;
  Status validate_base_score(double base_score) const override;
  // Label bounds must be present, and no lower bound may exceed its upper bound.
  Status validate_info(const data::MetaInfo& info) const override;
  // The bounds carry the targets.
  bool requires_labels() const override { return false; }
  // "aft-nloglik" with this distribution and scale 1.
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }

  // The gradients of rows with bounds [lower, upper].
  void interval_gradient(std::span<const float> margins, std::span<const float> lower, std::span<const float> upper,
                         Weights weights, std::span<GradPair> out) const;

  float scale() const { return scale_; }
  AftDistribution distribution() const { return distribution_; }

 private:
  float scale_;
  AftDistribution distribution_;
};

namespace aft {
// The standard normal cdf by the library's erf.
double normal_cdf(double z);
// One row's (gradient, hessian), clipped, before the weight.
std::pair<double, double> row_gradient(AftDistribution distribution, double sigma, float lower, float upper,
                                       double margin);
}  // namespace aft

}  // namespace kelvara::objective
