// Reference: Zhang & Jung 2021, GBDT-MO: Gradient-Boosted Decision Trees for Multiple Outputs.
#include "training/multi_round.hpp"

#include <algorithm>
#include <optional>

#include "error/invariant.hpp"
#include "training/round.hpp"
#include "training/sampling.hpp"

namespace kelvara::training {

std::vector<GradPair> sampled_leaf_gradients(std::span<const GradPair> gradients, std::size_t n,
                                             const GradientSample& sample) {
  std::vector<GradPair> out(gradients.size());
  for (std::size_t i = 0; i < sample.rows.size(); ++i) {
    const std::size_t r = sample.rows[i];
    const float p = sample.probabilities[i];
    // A sampled row whose block would end past the round's pairs stops the run here, before any
    // pointer is formed from it.
    if ((r + 1) * n > gradients.size()) error::broken_invariant("sampled row beyond the round's gradients");
    const GradPair* in = gradients.data() + r * n;
    GradPair* to = out.data() + r * n;
    // A row kept with certainty is copied as is, which skips the division and leaves its pairs
    // unchanged.
    if (p >= 1.0f) {
      std::copy(in, in + n, to);
      continue;
    }
    const float inv = 1.0f / p;
    for (std::size_t k = 0; k < n; ++k) to[k] = GradPair{in[k].grad * inv, in[k].hess * inv};
  }
  return out;
}

Result<std::vector<SlotTree>> grow_vector_trees(const RoundContext& run, std::uint64_t iteration,
                                                std::span<const GradPair> gradients,
                                                const tree::builder::TreeGradients& split, bool reduced,
                                                const RowSubsets& subsets, rng::Rng& rng) {
  const config::TrainingParams& p = *run.params;
  const std::size_t rows = run.dtrain->n_rows();
  const std::size_t n = run.loss->n_outputs();
  const float factor = leaf_factor(p.eta, p.num_parallel_tree);
  const bool sampled = gradient_based(p);
  std::vector<SlotTree> out;
  out.reserve(p.num_parallel_tree);
  // Subsets are reused in turn when there are fewer subsets than trees: with 3 trees and 2 drawn
  // subsets, trees 0 and 2 share subset 0.
  for (std::uint64_t j = 0; j < p.num_parallel_tree; ++j) {
    std::span<const std::uint32_t> tree_rows =
        subsets.all() ? run.all_rows : std::span<const std::uint32_t>(subsets.drawn[j % subsets.drawn.size()]);
    tree::builder::TreeGradients tree_grads = split;
    std::optional<GradientSample> sample;
    std::vector<GradPair> leaf_gradients;
    if (sampled) {
      // KV_TRY passes a sampling error up to the caller. An empty optional leaves the tree on its
      // subset rows and the unsampled split gradients.
      sample = KV_TRY(gradient_based_sample(split.split, split.split_outputs, rng, p.subsample));
      if (sample) {
        tree_rows = sample->rows;
        tree_grads.split = sample->gradients;
        // With reduced split gradients the leaves must still be fitted on the round's full pairs,
        // rescaled over the same sampled rows so they match the split.
        if (reduced) {
          leaf_gradients = sampled_leaf_gradients(gradients, n, *sample);
          tree_grads.leaf = leaf_gradients;
        }
      }
    }
    // Each tree draws its column sampler seed after its gradient sample, so the order of draws on
    // `rng` fixes every later tree's sample and columns.
    tree::ColumnSampler sampler = column_sampler(p, *run.dtrain, rng.next_u64());
    auto [tree, leaves] = run.prepared->build_vector_tree(tree_grads, tree_rows, std::move(sampler), run.growth_times);
    // Leaves are renewed before scaling, so the eta / num_parallel_tree factor also applies to the
    // renewed values.
    if (run.langevin != nullptr) {
      const Langevin::RenewInputs renew{run.dtrain, gradients, tree_rows, leaves, n, iteration, 0};
      run.langevin->renew_leaves(tree, true, 0, renew);
    }
    tree.scale_leaves(factor);
    // Leaf rows can update the training margins only when the tree saw every training row with
    // unscaled gradients. Otherwise the margin caches fall back to prediction.
    const bool margins_from_leaf_rows = tree_rows.size() == rows && !sampled;
    out.push_back(SlotTree{std::move(tree), std::move(leaves), 0, margins_from_leaf_rows});
  }
  return out;
}

}  // namespace kelvara::training
