// Idea: leaf refresh, a fixed tree structure re-fitted to new gradients.
#include "training/refresh.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "training/finite_round.hpp"
#include "training/margins.hpp"
#include "training/round.hpp"
#include "tree/builder/split.hpp"

namespace kelvara::training {

namespace {

using tree::GradStats;

// Rounds through f32, so 0.3 becomes 0.30000001192092896 and the refresh arithmetic sees the same
// values as f32 parameters.
double narrowed(double v) { return static_cast<double>(static_cast<float>(v)); }

// Adds the row's pair to every node on its path, root to leaf.
void add_path(const tree::RegTree& tree, const data::DMatrix& data, std::uint64_t row, const GradPair& pair,
              std::span<GradStats> stats) {
  // Starts at node 0 and follows children until a leaf; every node on the path, the leaf included,
  // receives the pair.
  const std::size_t count = tree.nodes.size();
  std::size_t n = 0;
  for (;;) {
    stats[n].add(pair);
    const tree::Node& node = tree.nodes[n];
    if (node.is_leaf()) return;
    const std::int32_t next =
        tree::RegTree::goes_left(tree.categories, node, data.get(row, node.split_feature)) ? node.left : node.right;
    if (next < 0 || static_cast<std::size_t>(next) >= count) {
      error::broken_invariant("tree child index outside the node array");
    }
    n = static_cast<std::size_t>(next);
  }
}

// The leaf weight of a node's sums: 0 without hessian.
double refreshed_weight(const RefreshSettings& s, double g, double h) {
  // Example: a thresholded sum of 4 with h=3 and lambda=1 gives w=-1; with `max_delta_step` 0.5 it
  // is clamped to -0.5.
  if (h <= 0.0) return 0.0;
  double w = -tree::builder::soft_threshold(g, s.alpha) / (h + s.lambda);
  if (s.max_delta_step > 0.0) w = std::clamp(w, -s.max_delta_step, s.max_delta_step);
  return w;
}

// The loss reduction a node's sums allow: 0 without hessian.
double refreshed_gain(const RefreshSettings& s, double g, double h) {
  if (h <= 0.0) return 0.0;
  const double t = tree::builder::soft_threshold(g, s.alpha);
  // Unbounded: t=4, h=3, lambda=1 gives 16/4=4. Bounded with w=-0.5 gives -(4*0.25 + 2*4*(-0.5)) =
  // 3; with an unclamped w both formulas agree.
  if (s.max_delta_step == 0.0) return t * t / (h + s.lambda);
  const double w = refreshed_weight(s, g, h);
  return -((h + s.lambda) * (w * w) + 2.0 * t * w);
}

std::size_t trees_per_iteration(const model::BoostedModel& model) {
  const std::size_t t = model.trees_per_iteration();
  // Zero is refused because the tree indices in `refresh_trees` are multiples of this count.
  if (t == 0) error::broken_invariant("a model with no trees per iteration");
  return t;
}

}  // namespace

RefreshSettings RefreshSettings::from_params(const config::TrainingParams& params) {
  RefreshSettings s;
  s.eta = narrowed(params.eta);
  s.lambda = narrowed(params.lambda);
  s.alpha = narrowed(params.alpha);
  s.max_delta_step = narrowed(params.resolved_max_delta_step());
  s.num_parallel_tree = params.num_parallel_tree;
  // Leaf values are rewritten unless `process_type` holds false.
  s.refresh_leaf = params.process_type.value_or(true);
  return s;
}

std::vector<GradStats> node_stats_batched(const tree::RegTree& tree, const data::DMatrix& data,
                                          std::span<const GradPair> gradients) {
  const std::size_t rows = static_cast<std::size_t>(data.n_rows());
  const std::size_t nodes = tree.nodes.size();
  // Only the first `rows` pairs are read; extra pairs are ignored.
  if (gradients.size() < rows) error::broken_invariant("fewer gradient pairs than rows");
  std::vector<GradStats> totals(nodes);
  if (rows == 0 || nodes == 0) return totals;
  const std::size_t batches = pool::chunk_count(rows, kRefreshBatchRows);
  // Example: 8 pool threads give groups of 32 batches, at most 32 per-batch node vectors alive at
  // once; batch b covers rows b*4096 up to min(rows, (b+1)*4096).
  const std::size_t group = kRefreshBatchesPerThread * pool::current_threads();
  std::vector<std::vector<GradStats>> partial;
  // Groups bound the live per-batch vectors; totals add the batches in batch
  // order, so the grouping (and the thread count) never changes a sum.
  for (std::size_t first = 0; first < batches; first += group) {
    const std::size_t count = std::min(group, batches - first);
    partial.assign(count, {});
    const auto run_batch = [&](std::size_t b) {
      std::vector<GradStats>& stats = partial[b];
      stats.assign(nodes, GradStats{});
      const std::size_t begin = (first + b) * kRefreshBatchRows;
      const std::size_t end = std::min(rows, begin + kRefreshBatchRows);
      for (std::size_t r = begin; r < end; ++r) add_path(tree, data, r, gradients[r], stats);
    };
    // One batch, or a single thread, runs serially and yields the same sums.
    if (count > 1 && pool::current_threads() >= 2) {
      tbb::parallel_for(std::size_t{0}, count, run_batch);
    } else {
      for (std::size_t b = 0; b < count; ++b) run_batch(b);
    }
    // Summing batch by batch in index order keeps floating-point totals identical whatever the
    // thread count.
    for (const std::vector<GradStats>& stats : partial) {
      for (std::size_t n = 0; n < nodes; ++n) totals[n] += stats[n];
    }
  }
  return totals;
}

void refresh_tree(tree::RegTree& tree, std::span<const GradStats> stats, const RefreshSettings& settings) {
  const std::size_t count = tree.nodes.size();
  if (stats.size() != count) error::broken_invariant("node statistics must match the tree's nodes");
  // Each refreshed leaf value is the Newton weight times this factor.
  const float factor = leaf_factor(settings.eta, settings.num_parallel_tree);
  // No row reaches a pruned slot: it keeps what it holds.
  const std::vector<bool> pruned = tree.pruned_slots();
  for (std::size_t n = 0; n < count; ++n) {
    if (pruned[n]) continue;
    tree::Node& node = tree.nodes[n];
    const GradStats& s = stats[n];
    // Covers are always refreshed, even when leaf values are not.
    node.sum_hess = static_cast<float>(s.sum_hess);
    if (node.is_leaf()) {
      if (settings.refresh_leaf) {
        node.leaf_value = factor * static_cast<float>(refreshed_weight(settings, s.sum_grad, s.sum_hess));
      }
      continue;
    }
    if (node.left < 0 || node.right < 0 || static_cast<std::size_t>(node.left) >= count ||
        static_cast<std::size_t>(node.right) >= count) {
      error::broken_invariant("tree child index outside the node array");
    }
    const GradStats& l = stats[static_cast<std::size_t>(node.left)];
    const GradStats& r = stats[static_cast<std::size_t>(node.right)];
    // Gain is left plus right minus parent: children with gains 3 and 2 under a parent with 4 give
    // 1.
    node.split_gain = static_cast<float>(refreshed_gain(settings, l.sum_grad, l.sum_hess) +
                                         refreshed_gain(settings, r.sum_grad, r.sum_hess) -
                                         refreshed_gain(settings, s.sum_grad, s.sum_hess));
  }
}

Result<TrainResult> refresh_trees(Run& run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& params = *run.params;
  const data::DMatrix& dtrain = *run.dtrain;
  const objective::Loss& loss = *run.loss;
  const std::size_t n = loss.n_outputs();
  const std::size_t rows = dtrain.n_rows();
  // The admission check refuses shrinkage, Langevin noise and sampling here.
  if (run.shrink || run.langevin) error::broken_invariant("a refresh run with shrinkage or Langevin boosting");

  // Every tree weighs 1 again and the run starts from no trees at iteration 0.
  const std::vector<tree::RegTree> earlier = model.trees();
  model.tree_weights = model::TreeWeights{};
  model.set_trees({});
  const std::size_t per_iteration = trees_per_iteration(model);
  const RefreshSettings settings = RefreshSettings::from_params(params);

  MarginCaches caches(model, dtrain, run.evals);
  reporter.watch(KV_TRY(run.eval_plan()), run.early_stopping_rounds, 0);

  // Row r's pair for output k sits at r*n+k; with two or more outputs one output's column is
  // gathered into `scratch` per tree.
  std::vector<GradPair> gradients(rows * n);
  std::vector<GradPair> scratch(n >= 2 ? rows : 0);
  for (std::uint64_t i = 0; i < run.num_boost_round; ++i) {
    loss.gradient_info_at(caches.train(), run.info, i, gradients);
    KV_CHECK(check_round_gradients(loss, i, gradients));
    // A loss that splits its gradients is refused here.
    if (loss.split_gradient(i, gradients)) {
      return fail(reduced_split_gradients());
    }
    for (std::size_t k = 0; k < per_iteration; ++k) {
      // With `num_parallel_tree` 2, k=3 belongs to output 1.
      const std::size_t output = k / params.num_parallel_tree;
      const std::size_t old = i * per_iteration + k;
      if (old >= earlier.size()) error::broken_invariant("a refresh round beyond the model's trees");
      std::span<const GradPair> pairs = gradients;
      if (n >= 2) {
        for (std::size_t r = 0; r < rows; ++r) scratch[r] = gradients[r * n + output];
        pairs = scratch;
      }
      // A copy is refreshed so `earlier` stays intact for later indices.
      tree::RegTree refreshed = earlier[old];
      refresh_tree(refreshed, node_stats_batched(refreshed, dtrain, pairs), settings);
      KV_CHECK(check_round_tree(i, refreshed));
      // The tree's outputs enter the training margins now, so the next round's gradients see it.
      caches.add_tree(refreshed, false, output, std::nullopt);
      model.push_tree_weighted(std::move(refreshed), 1.0f);
    }
    // A stop leaves the remaining earlier trees out of the returned model.
    if (reporter.finish_round(i, caches.evals()) == RoundControl::Stop) break;
  }
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace kelvara::training
