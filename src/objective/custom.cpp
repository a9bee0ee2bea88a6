/*
 * Wraps callbacks from the embedding layer in a Loss. make checks the parts once; each Loss method
 * then forwards to its callback, or falls back to fixed behaviour when an optional callback is
 * empty.
 */
#include "objective/custom.hpp"

#include <fmt/format.h>

namespace kelvara::objective {

Result<std::shared_ptr<CustomLoss>> CustomLoss::make(Parts parts) {
  if (!parts.gradient_fn) return fail(error::invalid_parameter("obj", "a custom objective needs a gradient function"));
  if (parts.n_outputs == 0) return fail(error::invalid_parameter("n_outputs", "must be >= 1, got 0"));
  // Constructed with new because the constructor is private. Going through make means every
  // instance has a gradient function and at least one output.
  return std::shared_ptr<CustomLoss>(new CustomLoss(std::move(parts)));
}

void CustomLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                          std::span<GradPair> out) const {
  parts_.gradient_fn(margins, labels, weights, out);
}

void CustomLoss::pred_transform(std::span<float> values) const {
  if (parts_.transform_fn) parts_.transform_fn(values);
}

std::vector<float> CustomLoss::base_margins_info(const data::MetaInfo&) const {
  return std::vector<float>(parts_.n_outputs, parts_.base_margin);
}

Status CustomLoss::validate_info(const data::MetaInfo& info) const {
  // Passes when no labels are set, with one label column, or with one column per output. Example:
  // 3 outputs accept 1 or 3 columns and refuse 2.
  if (!info.labels || info.n_targets == 1 || info.n_targets == parts_.n_outputs) return {};
  return fail(error::invalid_data(
      "labels", fmt::format("a {}-column label matrix, but custom objective `{}` has {} outputs (one label per row "
                            "or per output expected)",
                            info.n_targets, parts_.name, parts_.n_outputs)));
}

std::optional<SplitGradient> CustomLoss::split_gradient(std::uint64_t iteration,
                                                        std::span<const GradPair> gradients) const {
  if (!parts_.split_gradient_fn) return std::nullopt;
  return parts_.split_gradient_fn(iteration, gradients);
}

}  // namespace kelvara::objective
