// Losses with a logarithmic link for non-negative counts and positive amounts:
// Poisson, gamma and Tweedie. A margin is the logarithm of the predicted mean.
#pragma once

#include "objective/loss.hpp"

namespace kelvara::objective {

// Shared by the three: predictions are e^m; a configured base_score (a mean) is
// taken as ln(base_score) and must be > 0; the intercept is the log of the mean label.
class LogLinkLoss : public Loss {
 public:
  std::uint64_t n_outputs() const override { return 1; }
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void probs_to_margins(std::span<float> values) const override;
  Status validate_base_score(double base_score) const override;
};

// "count:poisson": labels y >= 0.
class Poisson final : public LogLinkLoss {
 public:
  // The resolved maximum delta step (0.7 when left at its default), narrowed to 32 bits.
  explicit Poisson(double max_delta_step = 0.7) : max_delta_step_(static_cast<float>(max_delta_step)) {}

  std::string_view name() const override { return "count:poisson"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  Status validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }

  float max_delta_step() const { return max_delta_step_; }

 private:
  float max_delta_step_;
};

// "reg:gamma": labels y > 0.
class Gamma final : public LogLinkLoss {
 public:
  explicit Gamma(float scale_pos_weight = 1.0f) : scale_pos_weight_(scale_pos_weight) {}

  std::string_view name() const override { return "reg:gamma"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  Status validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }

  float scale_pos_weight() const { return scale_pos_weight_; }

 private:
  float scale_pos_weight_;
};

// "reg:tweedie": labels y >= 0; variance power in [1, 2) also as a 32-bit float.
class TweedieLoss final : public LogLinkLoss {
 public:
  explicit TweedieLoss(double variance_power = 1.5)
      : variance_power_(variance_power), rho_(static_cast<float>(variance_power)) {}

  std::string_view name() const override { return "reg:tweedie"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  Status validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  // "tweedie-nloglik" with the power read back from rho's shortest decimal form.
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Regression; }

  double variance_power() const { return variance_power_; }
  float rho() const { return rho_; }

 private:
  double variance_power_;
  float rho_;
};

// The logarithm (32-bit) of the weighted label mean; -inf for a zero mean.
std::vector<float> log_label_mean(const data::MetaInfo& info);

// Half the Poisson unit deviance at mean e^m, in 64 bits.
double poisson_deviance(float margin, float label);

}  // namespace kelvara::objective
