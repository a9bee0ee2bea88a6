// Binary classification with labels in [0, 1]: the logistic loss of three
// objectives, and the hinge loss.
#pragma once

#include <cstdint>

#include "objective/loss.hpp"

namespace kelvara::objective {

// Which objective a LogisticLoss serves; they differ in name, transforms and metric.
enum class LogisticKind : std::uint8_t {
  BinaryLogistic,  // "binary:logistic": predictions are probabilities
  RegLogistic,     // "reg:logistic": the same, evaluated as a regression
  BinaryLogitRaw,  // "binary:logitraw": predictions stay margins
};

class LogisticLoss final : public Loss {
 public:
  LogisticLoss(LogisticKind kind, float scale_pos_weight = 1.0f) : kind_(kind), scale_pos_weight_(scale_pos_weight) {}

  std::string_view name() const override;
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // The sigmoid (unchanged for binary:logitraw).
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // The logit of the value clamped to [1e-6, 0.999999] (unchanged for binary:logitraw).
  void probs_to_margins(std::span<float> values) const override;
  Status validate_base_score(double base_score) const override;
  Status validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Binary; }

  LogisticKind kind() const { return kind_; }
  float scale_pos_weight() const { return scale_pos_weight_; }

 private:
  LogisticKind kind_;
  float scale_pos_weight_;
};

// "binary:hinge": labels 0 and 1 as -1 and +1; predictions are hard 0/1 decisions.
class Hinge final : public Loss {
 public:
  std::string_view name() const override { return "binary:hinge"; }
  std::uint64_t n_outputs() const override { return 1; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // 1 where the margin is > 0, else 0 (NaN gives 0).
  void pred_transform(std::span<float> values) const override;
  void margins_to_probs(std::span<float>) const override {}
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return std::nullopt; }
};

// values[i] = 1 / (1 + e^-values[i]) in place, sequentially: the four-lane route for
// groups of four within [-80, 80] once there are 16 values, else with the exponent
// capped at 88.7 (so very negative margins give a tiny positive value, not 0).
void sigmoid_in_place(std::span<float> values);

}  // namespace kelvara::objective
