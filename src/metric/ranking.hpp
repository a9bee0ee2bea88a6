// Ranking metrics over query groups: normalised discounted cumulative gain,
// mean average precision and precision, each optionally cut off at k places.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "metric/metric.hpp"

namespace kelvara::metric {

// Shared frame: per-group values weighted by each group's first row weight.
class RankingMetric : public Metric {
 public:
  explicit RankingMetric(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool maximize() const override { return true; }
  bool supports_label_matrix() const override { return false; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override {
    return eval_grouped(predictions, labels, weights, nullptr);
  }
  double eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                      const data::GroupInfo* groups) const override;

  // The value of one group's predictions and labels, with its weight.
  virtual double group_value(std::span<const float> predictions, std::span<const float> labels,
                             double weight) const = 0;

 protected:
  // False when a label rules out the metric (precision needs 0/1 labels).
  virtual bool labels_fit(std::span<const float>) const { return true; }
  // Whether group_value already carries the group weight.
  virtual bool weighted_values() const { return false; }
  // Applied to the weighted mean.
  virtual double finish(double mean) const { return mean; }

 private:
  std::string name_;
};

class Ndcg final : public RankingMetric {
 public:
  Ndcg(std::string name, std::optional<std::uint64_t> cutoff) : RankingMetric(std::move(name)), cutoff_(cutoff) {}
  std::optional<std::uint64_t> cutoff() const { return cutoff_; }
  double group_value(std::span<const float> predictions, std::span<const float> labels, double) const override;

 private:
  std::optional<std::uint64_t> cutoff_;
};

class MeanAveragePrecision final : public RankingMetric {
 public:
  MeanAveragePrecision(std::string name, std::optional<std::uint64_t> cutoff)
      : RankingMetric(std::move(name)), cutoff_(cutoff) {}
  std::optional<std::uint64_t> cutoff() const { return cutoff_; }
  double group_value(std::span<const float> predictions, std::span<const float> labels, double) const override;

 private:
  std::optional<std::uint64_t> cutoff_;
};

// Labels must be 0 or 1 (within 1e-6); the mean is capped at 1.
class Precision final : public RankingMetric {
 public:
  Precision(std::string name, std::uint64_t k) : RankingMetric(std::move(name)), k_(k) {}
  std::uint64_t k() const { return k_; }
  double group_value(std::span<const float> predictions, std::span<const float> labels, double weight) const override;

 protected:
  bool labels_fit(std::span<const float> labels) const override;
  bool weighted_values() const override { return true; }
  double finish(double mean) const override;

 private:
  std::uint64_t k_;
};

// The DCG of the first k labels in the given descending order of relevance.
double ideal_dcg(std::span<const float> labels, std::size_t k);

}  // namespace kelvara::metric
