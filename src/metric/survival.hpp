// Survival metrics: the Cox partial likelihood, the accelerated-failure-time
// likelihood of (possibly censored) intervals, and the share of predicted times
// inside their label intervals.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "metric/metric.hpp"
#include "objective/enums.hpp"

namespace kelvara::metric {

// Negative partial log-likelihood per event, ties by Breslow; labels carry the
// time as |y| and an event as y > 0. The predictions are hazard ratios.
class CoxNLogLik final : public Metric {
 public:
  std::string_view name() const override { return "cox-nloglik"; }
  bool maximize() const override { return false; }
  bool supports_label_matrix() const override { return false; }
  // Weights only have their length checked.
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
};

// Metrics that score each row's predicted log time against its interval
// [lower, upper] (the label bounds, else the label as an exact time).
class IntervalMetric : public Metric {
 public:
  bool supports_label_matrix() const override { return false; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
  double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const override;
  Status validate_info(const data::MetaInfo& info) const override;

  // The value of one row.
  virtual double row_value(double lower, double upper, double prediction) const = 0;
};

class AftNLogLik final : public IntervalMetric {
 public:
  AftNLogLik(float scale, objective::AftDistribution distribution) : scale_(scale), distribution_(distribution) {}
  std::string_view name() const override { return "aft-nloglik"; }
  bool maximize() const override { return false; }
  float scale() const { return scale_; }
  objective::AftDistribution distribution() const { return distribution_; }
  double row_value(double lower, double upper, double prediction) const override;

 private:
  float scale_;
  objective::AftDistribution distribution_;
};

class IntervalRegressionAccuracy final : public IntervalMetric {
 public:
  std::string_view name() const override { return "interval-regression-accuracy"; }
  bool maximize() const override { return true; }
  double row_value(double lower, double upper, double prediction) const override;
};

}  // namespace kelvara::metric
