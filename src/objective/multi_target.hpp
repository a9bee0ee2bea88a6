// Per-column wrapping of an elementwise single-output loss for a label matrix of
// several target columns: every cell is an independent row of the inner loss,
// weighted by its row's weight, with one output per target.
#pragma once

#include <memory>

#include "objective/loss.hpp"

namespace kelvara::objective {

class MultiTarget final : public Loss {
 public:
  // n_targets label columns and outputs (0 counts as 1); the inner loss must treat
  // cells independently.
  MultiTarget(std::unique_ptr<const Loss> inner, std::uint64_t n_targets)
      : inner_(std::move(inner)), n_targets_(n_targets == 0 ? 1 : n_targets) {}

  std::string_view name() const override { return inner_->name(); }
  std::uint64_t n_outputs() const override { return n_targets_; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        const data::GroupInfo* groups, std::span<GradPair> out) const override;
  // All-zero gradients when the weights do not fit the rows.
  void gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  void gradient_info_at(std::span<const float> margins, const data::MetaInfo& info, std::uint64_t iteration,
                        std::span<GradPair> out) const override;
  bool const_hess() const override { return inner_->const_hess(); }
  void pred_transform(std::span<float> values) const override { inner_->pred_transform(values); }
  // Per column, the intercept the inner loss estimates for that column alone.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override { inner_->eval_transform(values); }
  void probs_to_margins(std::span<float> values) const override { inner_->probs_to_margins(values); }
  Status validate_base_score(double base_score) const override { return inner_->validate_base_score(base_score); }
  void margins_to_probs(std::span<float> values) const override { inner_->pred_transform(values); }
  Status validate_info(const data::MetaInfo& info) const override;
  bool requires_labels() const override { return inner_->requires_labels(); }
  DefaultMetric default_metric() const override { return inner_->default_metric(); }
  std::optional<UncertaintyKind> uncertainty() const override { return inner_->uncertainty(); }

  const Loss& inner() const { return *inner_; }

 private:
  std::unique_ptr<const Loss> inner_;
  std::uint64_t n_targets_;
};

}  // namespace kelvara::objective
