// What every evaluation metric is to the trainer: a name, a direction and a
// value for one data set's predictions. Evaluation never fails: sizes that do
// not fit give NaN; only validate_info reports errors.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "data/meta.hpp"
#include "error/error.hpp"

namespace kelvara::metric {

using Weights = std::optional<std::span<const float>>;

// The answer of an evaluation whose inputs do not fit together.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Metric {
 public:
  virtual ~Metric() = default;

  virtual std::string_view name() const = 0;
  // True when larger values are better.
  virtual bool maximize() const = 0;
  // Predictions and labels are flat and row-major.
  virtual double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const = 0;
  // Ignores the groups unless the metric ranks within them.
  virtual double eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                              const data::GroupInfo* groups) const;
  // The value over a data set: per-cell weights for label matrices, row weights and groups otherwise.
  virtual double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const;
  virtual bool supports_label_matrix() const { return true; }
  // Accepts a data set without rows, or one with labels.
  virtual Status validate_info(const data::MetaInfo& info) const;
  // Prediction values read per row; none means any whole multiple of the label columns.
  virtual std::optional<std::uint64_t> prediction_width(const data::MetaInfo& info) const;
};

using MetricPtr = std::unique_ptr<Metric>;

}  // namespace kelvara::metric
