// The loss of the distributional objectives ("dist:*"): the negative
// log-likelihood of each row's label under a distribution whose one or two
// parameters are the row's margins in link space (location unchanged, positive
// parameters as logarithms). The second-order term is the Fisher information,
// the exact second derivative, or a natural-gradient step; with multi-output
// trees, split_gradient picks whose gradients shape the round's tree.
#pragma once

#include <optional>

#include "objective/distributional/family.hpp"
#include "objective/enums.hpp"
#include "objective/loss.hpp"

namespace kelvara::objective {

class DistLoss final : public Loss {
 public:
  // `split_direction` is present only with multi-output trees; `seed` drives the
  // random direction.
  DistLoss(DistFamily family, DistGradient gradient_kind, std::optional<DistSplitDirection> split_direction = {},
           std::uint64_t seed = 0)
      : family_(family),
        gradient_kind_(gradient_kind),
        split_direction_(split_direction),
        seed_(split_direction ? seed : 0) {}

  std::string_view name() const override { return objective_name(family_); }
  // 1 for Poisson, else 2.
  std::uint64_t n_outputs() const override { return family_ == DistFamily::Poisson ? 1 : 2; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Margins into parameters: every positive parameter becomes e^clamp(m, -30, 30).
  void pred_transform(std::span<float> values) const override;
  // k initial margins fitted to the labels.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // Parameters into margins: ln v for the positive parameters (NaN for v <= 0).
  void probs_to_margins(std::span<float> values) const override;
  // Only Poisson's single parameter can be set by a scalar.
  Status validate_base_score(double base_score) const override;
  // Labels in the family's support.
  Status validate_info(const data::MetaInfo& info) const override;
  // One parameter's gradients for the round's shared structure, unless Poisson or
  // the direction is absent or `all`.
  std::optional<SplitGradient> split_gradient(std::uint64_t iteration,
                                              std::span<const GradPair> gradients) const override;
  // "nll" of the family.
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return UncertaintyKind::Distributional; }

  DistFamily family() const { return family_; }
  DistGradient gradient_kind() const { return gradient_kind_; }
  std::optional<DistSplitDirection> split_direction() const { return split_direction_; }
  std::uint64_t seed() const { return seed_; }

  // The parameter whose gradients shape the tree of `iteration`; none when every
  // parameter's do.
  std::optional<std::size_t> split_parameter(std::uint64_t iteration) const;

 private:
  DistFamily family_;
  DistGradient gradient_kind_;
  std::optional<DistSplitDirection> split_direction_;
  std::uint64_t seed_;
};

namespace dist_loss {
// Raw first derivatives (g1, g2) of the negative log-likelihood of y with
// respect to the margins, and the exact second derivatives (h1, h2).
struct Derivatives {
  double g1 = 0.0, g2 = 0.0, h1 = 0.0, h2 = 0.0;
};
Derivatives derivatives(DistFamily family, double m1, double m2, double y, bool second);
}  // namespace dist_loss

}  // namespace kelvara::objective
