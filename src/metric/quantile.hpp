// Mean pinball loss of predicted quantiles and mean asymmetric squared loss of
// predicted expectiles, one prediction per level and label column.
#pragma once

#include <vector>

#include "metric/metric.hpp"

namespace kelvara::metric {

// The loss of prediction p against label y at level alpha, in 32 bits.
float pinball_loss(float alpha, float y, float p);
float expectile_loss(float alpha, float y, float p);

// Row r holds T * L predictions, level-major: level j of label column t sits at
// r * T * L + j * T + t.
class LevelMetric : public Metric {
 public:
  enum class Loss : std::uint8_t { Pinball, Expectile };

  LevelMetric(Loss loss, std::vector<float> levels) : loss_(loss), levels_(std::move(levels)) {}
  const std::vector<float>& levels() const { return levels_; }
  bool maximize() const override { return false; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
  double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const override;
  std::optional<std::uint64_t> prediction_width(const data::MetaInfo& info) const override;

 private:
  Loss loss_;
  std::vector<float> levels_;
};

class QuantileError final : public LevelMetric {
 public:
  explicit QuantileError(std::vector<float> levels) : LevelMetric(Loss::Pinball, std::move(levels)) {}
  std::string_view name() const override { return "quantile"; }
};

class ExpectileError final : public LevelMetric {
 public:
  explicit ExpectileError(std::vector<float> levels) : LevelMetric(Loss::Expectile, std::move(levels)) {}
  std::string_view name() const override { return "expectile"; }
};

}  // namespace kelvara::metric
