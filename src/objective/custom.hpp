// A loss whose gradients come from a callback of the embedding layer (the Python
// module builds one around a user's objective function).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "objective/loss.hpp"

namespace kelvara::objective {

// Called once per gradient request, on the requesting thread, with margins (rows x
// n_outputs), the labels and weights as given and the output buffer; must write every
// output cell (zeros when it fails: it reports failures through its own channel) and
// keep no reference to the buffers.
using GradientFn = std::function<void(std::span<const float> margins, std::span<const float> labels, Weights weights,
                                      std::span<GradPair> out)>;
// The prediction transform, in place.
using TransformFn = std::function<void(std::span<float> values)>;
// The structure gradients of a round, in the result form of Loss::split_gradient.
using SplitGradientFn =
    std::function<std::optional<SplitGradient>(std::uint64_t iteration, std::span<const GradPair> gradients)>;

class CustomLoss final : public Loss {
 public:
  struct Parts {
    std::string name;
    DefaultMetric default_metric;
    GradientFn gradient_fn{};
    std::uint64_t n_outputs = 1;
    TransformFn transform_fn{};          // empty: identity
    SplitGradientFn split_gradient_fn{};  // empty: none
    float base_margin = 0.0f;           // the initial margin of every output
  };

  // Refuses a missing gradient function and zero outputs.
  static Result<std::shared_ptr<CustomLoss>> make(Parts parts);

  std::string_view name() const override { return parts_.name; }
  std::uint64_t n_outputs() const override { return parts_.n_outputs; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  // n_outputs copies of base_margin, whatever the data.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void probs_to_margins(std::span<float>) const override {}
  // One label column, or one per output.
  Status validate_info(const data::MetaInfo& info) const override;
  std::optional<SplitGradient> split_gradient(std::uint64_t iteration,
                                              std::span<const GradPair> gradients) const override;
  DefaultMetric default_metric() const override { return parts_.default_metric; }
  std::optional<UncertaintyKind> uncertainty() const override { return std::nullopt; }

 private:
  explicit CustomLoss(Parts parts) : parts_(std::move(parts)) {}

  Parts parts_;
};

}  // namespace kelvara::objective
