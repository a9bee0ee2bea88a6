// A metric whose value comes from the embedding layer's callback (a user
// function), with the name and direction the user gave.
#pragma once

#include <functional>
#include <string>

#include "metric/metric.hpp"

namespace kelvara::metric {

// Scores one data set: (predictions, labels, optional weights) -> value. A
// callback that fails reports NaN (and records its error on its own side).
using MetricCallback = std::function<double(std::span<const float>, std::span<const float>, Weights)>;

class CustomMetric final : public Metric {
 public:
  CustomMetric(std::string name, MetricCallback callback, bool maximize)
      : name_(std::move(name)), callback_(std::move(callback)), maximize_(maximize) {}

  std::string_view name() const override { return name_; }
  bool maximize() const override { return maximize_; }
  // NaN without calling back when the labels are empty, the predictions are not
  // a whole multiple of the labels, or the weights do not match the labels.
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
  // The callback receives every output of every row, however many there are.
  std::optional<std::uint64_t> prediction_width(const data::MetaInfo&) const override { return std::nullopt; }

 private:
  std::string name_;
  MetricCallback callback_;
  bool maximize_;
};

}  // namespace kelvara::metric
