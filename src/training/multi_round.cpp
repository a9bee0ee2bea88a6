#include "training/multi_round.hpp"

#include <algorithm>
#include <optional>

#include "training/round.hpp"
#include "tree/builder/multi/grow.hpp"

namespace kelvara::training {

Status grow_multi_round(const MultiRoundInputs& in, RoundStart& start, MarginCaches& caches,
                        model::BoostedModel& model) {
  const config::TrainingParams& p = *in.params;
  const std::size_t rows = in.dtrain->n_rows();
  const std::size_t n = in.n_outputs;

  tree::builder::multi::MultiGradients grads{in.gradients, static_cast<std::uint32_t>(n), {}, 0};
  const std::optional<objective::SplitGradient> reduced = in.loss->split_gradient(in.iteration, in.gradients);
  if (reduced) {
    const std::uint64_t t = reduced->per_row;
    if (t == 0 || reduced->gradients.size() != rows * t) {
      return fail(error::DimensionMismatch{"split gradient length (n_rows * split n_targets)",
                                           rows * std::max<std::uint64_t>(t, 1), reduced->gradients.size()});
    }
    if (std::ranges::any_of(p.monotone_constraints, [](config::Monotone m) { return m != config::Monotone::None; })) {
      return fail(error::invalid_parameter("monotone_constraints",
                                           "monotone constraints are not supported with reduced split gradients"));
    }
    grads = {reduced->gradients, static_cast<std::uint32_t>(t), in.gradients, static_cast<std::uint32_t>(n)};
  }
  // A round with a drop set weighs its new trees 1 / (k + eta).
  const float weight =
      start.drop ? 1.0f / (static_cast<float>(start.drop->count) + static_cast<float>(p.eta)) : 1.0f;
  // Langevin boosting grows the trees on a noisy copy of the split gradients here.
  const RowSubsets subsets = iteration_row_subsets(p, false, *in.labels, in.all_rows, start.rng);
  const float factor = static_cast<float>(p.eta) / static_cast<float>(p.num_parallel_tree);
  for (std::uint64_t j = 0; j < p.num_parallel_tree; ++j) {
    const std::span<const std::uint32_t> tree_rows =
        subsets.all() ? in.all_rows : std::span<const std::uint32_t>(subsets.drawn[j % subsets.drawn.size()]);
    // Gradient-based sampling draws this tree's sample here.
    tree::ColumnSampler sampler = column_sampler(p, *in.dtrain, start.rng.next_u64());
    tree::builder::multi::MultiTreeBuilder builder(*in.config);
    builder.time_phases(in.growth_times);
    auto [tree, leaves] = builder.build(*in.index, grads, tree_rows, sampler);
    // Langevin boosting renews the leaf vectors here.
    tree.scale_leaves(factor);
    if (!start.drop) {
      tree::builder::PhaseClock clock(in.margin_seconds);
      std::optional<std::span<const LeafRows>> leaf_rows;
      const bool sampled = p.sampling_method == config::SamplingMethod::GradientBased && p.subsample < 1.0;
      if (tree_rows.size() == rows && !sampled) leaf_rows = std::span<const LeafRows>(leaves);
      caches.add_tree(tree, true, 0, leaf_rows);
    }
    model.push_tree_weighted(std::move(tree), weight);
  }
  // A round with a drop set reweighs the dropped trees and rebuilds the caches here.
  return {};
}

}  // namespace kelvara::training
