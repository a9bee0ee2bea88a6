// Several levels of the conditional label distribution at once, one output per
// level: quantiles by a smoothed pinball loss and expectiles by the asymmetric
// squared loss. One label per row.
#pragma once

#include <vector>

#include "objective/loss.hpp"

namespace kelvara::objective {

// "reg:quantileerror". Predictions of crossing quantiles are reported sorted.
class Quantile final : public Loss {
 public:
  // Levels as configured (validated: at least one, in [0, 1], ascending).
  explicit Quantile(std::vector<double> levels);

  std::string_view name() const override { return "reg:quantileerror"; }
  std::uint64_t n_outputs() const override { return levels32_.size(); }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Sorts each complete row ascending.
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void probs_to_margins(std::span<float>) const override {}
  void margins_to_probs(std::span<float>) const override {}
  Status validate_info(const data::MetaInfo& info) const override;
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }

 private:
  std::vector<double> levels_;
  std::vector<float> levels32_;
};

// "reg:expectileerror". A row's margins m parametrise non-crossing expectiles:
// q_0 = m_0 and q_k = q_(k-1) + softplus(m_k) + 1e-6.
class Expectile final : public Loss {
 public:
  explicit Expectile(std::vector<double> levels);

  std::string_view name() const override { return "reg:expectileerror"; }
  std::uint64_t n_outputs() const override { return levels32_.size(); }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Each complete row of margins becomes its expectiles.
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // The inverse of the expectile map, the whole buffer taken as one row.
  void probs_to_margins(std::span<float> values) const override;
  Status validate_info(const data::MetaInfo& info) const override;
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }

 private:
  std::vector<double> levels_;
  std::vector<float> levels32_;
};

// softplus(x) = x + ln(1 + e^-x) for x > 0, else ln(1 + e^x), in 32 bits.
float softplus(float x);

}  // namespace kelvara::objective
