// Idea: leaf refresh, a fixed tree structure re-fitted to new gradients.
// Leaf refresh (`process_type=update`): the trees of a model are put back
// round by round with their node statistics, and optionally their leaf
// values, recomputed from the current gradients of every training row. The
// splits never change.
#pragma once

#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "model/model.hpp"
#include "training/eval.hpp"
#include "training/train.hpp"
#include "tree/gain.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training {

// Rows per batch of the node statistics, and batches per pool thread in one
// group (bounds the per-batch vectors alive at a time).
inline constexpr std::size_t kRefreshBatchRows = 4096;
inline constexpr std::size_t kRefreshBatchesPerThread = 4;

// The regularisation a refresh applies, each real narrowed to f32 first.
struct RefreshSettings {
  double eta = 0.3;
  double lambda = 1.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;  // 0: unbounded
  std::size_t num_parallel_tree = 1;
  bool refresh_leaf = true;

  static RefreshSettings from_params(const config::TrainingParams& params);
};

// Per node of `tree`, the sums of the pairs of every row that passes through
// it (one pair per row of `data`); independent of the pool's thread count.
std::vector<tree::GradStats> node_stats_batched(const tree::RegTree& tree, const data::DMatrix& data,
                                                std::span<const GradPair> gradients);

// Rewrites the covers, the split gains and, with `refresh_leaf`, the leaf
// values of `tree` from its node statistics.
void refresh_tree(tree::RegTree& tree, std::span<const tree::GradStats> stats, const RefreshSettings& settings);

// The rounds of a refresh run: the model's trees are taken out and put back
// refreshed, iteration by iteration from 0, with evaluation and the hook as in
// any run. Later iterations than the run reaches are dropped.
Result<TrainResult> refresh_trees(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace kelvara::training
