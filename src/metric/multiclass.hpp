// Multiclass log loss and error over one row of class probabilities per label.
#pragma once

#include <cstdint>

#include "metric/metric.hpp"

namespace kelvara::metric {

// A label names a class when it is >= 0, integral and below num_class.
bool is_class_index(float label, std::uint64_t num_class);

// Shared frame: one label per row, num_class predictions per row, labels that
// are class indexes.
class MulticlassMetric : public Metric {
 public:
  explicit MulticlassMetric(std::uint64_t num_class) : num_class_(num_class) {}
  std::uint64_t num_class() const { return num_class_; }
  bool maximize() const override { return false; }
  bool supports_label_matrix() const override { return false; }
  Status validate_info(const data::MetaInfo& info) const override;
  std::optional<std::uint64_t> prediction_width(const data::MetaInfo&) const override { return num_class_; }

 protected:
  // True when the sizes fit and every label names a class.
  bool fits(std::span<const float> predictions, std::span<const float> labels, const Weights& weights) const;

 private:
  std::uint64_t num_class_;
};

// -ln(min(max(q, 1e-15), 1)) of each row's true-class probability q.
class MLogLoss final : public MulticlassMetric {
 public:
  using MulticlassMetric::MulticlassMetric;
  std::string_view name() const override { return "mlogloss"; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
};

// Share of rows whose predicted class (the first largest probability) is not the label.
class MError final : public MulticlassMetric {
 public:
  using MulticlassMetric::MulticlassMetric;
  std::string_view name() const override { return "merror"; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
};

// The first position of a row's largest value; NaN never replaces the current best.
std::size_t predicted_class(std::span<const float> row);

}  // namespace kelvara::metric
