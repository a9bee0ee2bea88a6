// Scores of per-row predictive distributions: the negative log-likelihood and
// the continuous ranked probability score of each label under its row's
// distribution (one parameter per row for Poisson, two otherwise).
#pragma once

#include "metric/metric.hpp"
#include "objective/distributional/family.hpp"

namespace kelvara::metric {

class DistMetric : public Metric {
 public:
  explicit DistMetric(objective::DistFamily family) : family_(family) {}
  objective::DistFamily family() const { return family_; }
  bool maximize() const override { return false; }
  bool supports_label_matrix() const override { return false; }
  std::optional<std::uint64_t> prediction_width(const data::MetaInfo&) const override { return parameters(); }
  // Rows of weight 0 are left out of both sums (their score is never computed).
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;

  // The score of label y under the distribution.
  virtual double score(const objective::Dist& dist, double y) const = 0;

 private:
  std::uint64_t parameters() const { return family_ == objective::DistFamily::Poisson ? 1 : 2; }

  objective::DistFamily family_;
};

class DistNll final : public DistMetric {
 public:
  using DistMetric::DistMetric;
  std::string_view name() const override { return "nll"; }
  double score(const objective::Dist& dist, double y) const override { return -dist.log_prob(y); }
};

class DistCrps final : public DistMetric {
 public:
  using DistMetric::DistMetric;
  std::string_view name() const override { return "crps"; }
  double score(const objective::Dist& dist, double y) const override { return dist.crps(y); }
};

}  // namespace kelvara::metric
