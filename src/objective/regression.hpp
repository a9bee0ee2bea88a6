// The losses of plain regression with one output per row: squared error,
// squared log error and pseudo-Huber error.
#pragma once

#include "objective/loss.hpp"

namespace kelvara::objective {

// "reg:squarederror": (p - y) s and s, s being the weight, times scale_pos_weight
// for rows whose label is exactly 1.
class SquaredError final : public Loss {
 public:
  explicit SquaredError(float scale_pos_weight = 1.0f) : scale_pos_weight_(scale_pos_weight) {}

  std::string_view name() const override { return "reg:squarederror"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  bool const_hess() const override { return true; }
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }

  float scale_pos_weight() const { return scale_pos_weight_; }

 private:
  float scale_pos_weight_;
};

// "reg:squaredlogerror": squared error between ln(1 + p) and ln(1 + y); labels > -1.
class SquaredLogError final : public Loss {
 public:
  std::string_view name() const override { return "reg:squaredlogerror"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  Status validate_info(const data::MetaInfo& info) const override;
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }
};

// "reg:pseudohubererror": a smooth absolute error whose gradient tends to +-slope.
class PseudoHuberLoss final : public Loss {
 public:
  // The slope as configured; gradients use it narrowed to 32 bits.
  explicit PseudoHuberLoss(double huber_slope = 1.0)
      : huber_slope_(huber_slope), huber_slope32_(static_cast<float>(huber_slope)) {}

  std::string_view name() const override { return "reg:pseudohubererror"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }

  double huber_slope() const { return huber_slope_; }

 private:
  double huber_slope_;
  float huber_slope32_;
};

namespace regression {
// The pseudo-Huber cells of [begin, end) by the scalar formula (the vector path's
// reference).
void pseudo_huber_scalar(std::span<const float> margins, std::span<const float> labels, Weights weights, float slope,
                         std::span<GradPair> out, std::size_t begin, std::size_t end);
// The same cells four at a time from begin, the tail by the scalar formula.
void pseudo_huber_range(std::span<const float> margins, std::span<const float> labels, Weights weights, float slope,
                        std::span<GradPair> out, std::size_t begin, std::size_t end);
}  // namespace regression

}  // namespace kelvara::objective
