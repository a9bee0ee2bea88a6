// Listwise ranking by cross-entropy ("rank:xendcg"): within each query the
// margins' softmax is pulled towards a target distribution of randomised gains
// 2^label - u. The u are drawn statelessly from (seed, iteration, query, row
// position), so the gradients do not depend on the thread count.
#pragma once

#include "objective/loss.hpp"

namespace kelvara::objective {

class Xendcg final : public Loss {
 public:
  explicit Xendcg(std::uint64_t seed = 0) : seed_(seed) {}

  std::string_view name() const override { return "rank:xendcg"; }
  std::uint64_t n_outputs() const override { return 1; }
  // All rows as one query, iteration 0.
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        const data::GroupInfo* groups, std::span<GradPair> out) const override;
  // The gains are drawn afresh for each iteration.
  void gradient_info_at(std::span<const float> margins, const data::MetaInfo& info, std::uint64_t iteration,
                        std::span<GradPair> out) const override;
  // Whole labels in [0, 31], and the query checks of the ranking losses.
  Status validate_info(const data::MetaInfo& info) const override;
  // "ndcg" without a cutoff.
  DefaultMetric default_metric() const override;
  std::optional<UncertaintyKind> uncertainty() const override { return std::nullopt; }

  // The gradient behind every entry point.
  void query_gradients(std::span<const float> margins, std::span<const float> labels, Weights weights,
                       const data::GroupInfo* groups, std::uint64_t iteration, std::span<GradPair> out) const;

  std::uint64_t seed() const { return seed_; }

 private:
  std::uint64_t seed_;
};

namespace xendcg {
// The random part u of the gain of the row at `position` of query `query`.
float gain_draw(std::uint64_t seed, std::uint64_t iteration, std::uint64_t query, std::uint64_t position);
}  // namespace xendcg

}  // namespace kelvara::objective
