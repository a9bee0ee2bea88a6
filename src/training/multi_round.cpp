#include "training/multi_round.hpp"

#include <algorithm>
#include <optional>

#include "error/invariant.hpp"
#include "training/round.hpp"
#include "training/sampling.hpp"

namespace kelvara::training {

namespace {

bool gradient_based(const config::TrainingParams& p) {
  return p.sampling_method == config::SamplingMethod::GradientBased && p.subsample < 1.0;
}

}  // namespace

std::vector<GradPair> sampled_leaf_gradients(std::span<const GradPair> gradients, std::size_t n,
                                             const GradientSample& sample) {
  std::vector<GradPair> out(gradients.size());
  for (std::size_t i = 0; i < sample.rows.size(); ++i) {
    const std::size_t r = sample.rows[i];
    const float p = sample.probabilities[i];
    if ((r + 1) * n > gradients.size()) error::broken_invariant("sampled row beyond the round's gradients");
    const GradPair* in = gradients.data() + r * n;
    GradPair* to = out.data() + r * n;
    if (p >= 1.0f) {
      std::copy(in, in + n, to);
      continue;
    }
    const float inv = 1.0f / p;
    for (std::size_t k = 0; k < n; ++k) to[k] = GradPair{in[k].grad * inv, in[k].hess * inv};
  }
  return out;
}

Status grow_multi_round(const MultiRoundInputs& in, RoundStart& start, MarginCaches& caches,
                        model::BoostedModel& model) {
  const config::TrainingParams& p = *in.params;
  const std::size_t rows = in.dtrain->n_rows();
  const std::size_t n = in.n_outputs;

  tree::builder::TreeGradients grads{in.gradients, static_cast<std::uint32_t>(n), {}, 0};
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
  const float weight = new_tree_weight(start.drop, p.eta);
  if (in.langevin != nullptr) {
    grads.split = Langevin::structure_gradients(in.langevin->seed, grads.split, in.iteration, *in.structure,
                                                in.langevin->noise_scale);
  }
  const RowSubsets subsets = iteration_row_subsets(p, false, *in.labels, in.all_rows, start.rng);
  const float factor = static_cast<float>(p.eta) / static_cast<float>(p.num_parallel_tree);
  const bool sampled = gradient_based(p);
  for (std::uint64_t j = 0; j < p.num_parallel_tree; ++j) {
    std::span<const std::uint32_t> tree_rows =
        subsets.all() ? in.all_rows : std::span<const std::uint32_t>(subsets.drawn[j % subsets.drawn.size()]);
    tree::builder::TreeGradients tree_grads = grads;
    std::optional<GradientSample> sample;
    std::vector<GradPair> leaf_gradients;
    if (sampled) {
      sample = KV_TRY(gradient_based_sample(grads.split, grads.split_outputs, start.rng, p.subsample));
      if (sample) {
        tree_rows = sample->rows;
        tree_grads.split = sample->gradients;
        if (reduced) {
          leaf_gradients = sampled_leaf_gradients(in.gradients, n, *sample);
          tree_grads.leaf = leaf_gradients;
        }
      }
    }
    tree::ColumnSampler sampler = column_sampler(p, *in.dtrain, start.rng.next_u64());
    auto [tree, leaves] = in.prepared->build_vector_tree(tree_grads, tree_rows, std::move(sampler), in.growth_times);
    if (in.langevin != nullptr) {
      const Langevin::RenewInputs renew{in.dtrain, in.gradients, tree_rows, leaves, n, in.iteration, 0};
      in.langevin->renew_leaves(tree, true, 0, renew);
    }
    tree.scale_leaves(factor);
    if (!start.drop) {
      tree::builder::PhaseClock clock(in.margin_seconds);
      std::optional<std::span<const LeafRows>> leaf_rows;
      if (tree_rows.size() == rows && !sampled) leaf_rows = std::span<const LeafRows>(leaves);
      caches.add_tree(tree, true, 0, leaf_rows);
    }
    model.push_tree_weighted(std::move(tree), weight);
  }
  if (start.drop) {
    tree::builder::PhaseClock clock(in.margin_seconds);
    finish_dart(model, *start.drop, caches, p.eta);
  }
  return {};
}

}  // namespace kelvara::training
