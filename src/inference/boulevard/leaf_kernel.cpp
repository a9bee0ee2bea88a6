/*
 * Builds the leaf co-membership kernel in five steps. It numbers every tree's leaf nodes globally,
 * maps each fitting row's node in each tree to its global leaf, and counts the rows reaching each
 * leaf. It then checks those counts against each leaf's recorded cover and sets the leaf weights.
 * Last, it inverts the row-to-leaf map into per-leaf row lists, which add_row and add_cross walk
 * so that one kernel row costs the summed sizes of its T leaves. Query rows pass through
 * global_leaves first, which rejects nodes that are splits or out of range.
 */
#include "inference/boulevard/leaf_kernel.hpp"

#include <fmt/format.h>

#include <limits>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "error/number.hpp"
#include "inference/inputs.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

// Marks split nodes in node_leaf_ and stands for "no leaf" when a node index is looked up. This is
// why the global leaf count must stay below it.
constexpr std::uint32_t kSplit = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kRowChunk = 1024;

}  // namespace

Result<LeafKernel> LeafKernel::build(const model::BoostedModel& model, const model::BoulevardInfo& record,
                                     const model::LeafArray& leaves) try {
  const auto& trees = model.trees();
  const std::size_t t_count = trees.size();
  const std::size_t n = leaves.rows;
  // Every later lookup reads ids as n rows by t_count trees, so any size mismatch would index out
  // of range.
  if (leaves.trees != t_count || leaves.ids.size() != n * t_count) {
    error::broken_invariant("leaf kernel: the leaf array does not match the model's trees");
  }
  LeafKernel k;
  k.n_rows_ = n;
  k.n_trees_ = t_count;
  k.tree_leaf_offsets_.assign(t_count + 1, 0);
  k.node_offsets_.assign(t_count + 1, 0);
  std::size_t leaf_count = 0;
  for (std::size_t t = 0; t < t_count; ++t) {
    // node_offsets_ is a prefix sum of node counts, so the nodes of tree t occupy
    // node_leaf_[node_offsets_[t] .. node_offsets_[t + 1]).
    k.node_offsets_[t + 1] = k.node_offsets_[t] + trees[t].nodes.size();
    k.tree_leaf_offsets_[t] = leaf_count;
    for (const tree::Node& node : trees[t].nodes) {
      if (node.is_leaf()) {
        if (leaf_count >= kSplit) error::broken_invariant("leaf kernel: more leaves than 32-bit ids can number");
        k.node_leaf_.push_back(static_cast<std::uint32_t>(leaf_count++));
      } else {
        k.node_leaf_.push_back(kSplit);
      }
    }
  }
  k.tree_leaf_offsets_[t_count] = leaf_count;

  k.row_leaves_.resize(n * t_count);
  pool::for_chunks(n, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      for (std::size_t t = 0; t < t_count; ++t) {
        const std::uint32_t node = leaves.ids[i * t_count + t];
        // A node index past the tree's size is treated like a split, so it is rejected instead of
        // read out of bounds.
        const std::uint32_t g = node < trees[t].nodes.size() ? k.node_leaf_[k.node_offsets_[t] + node] : kSplit;
        if (g == kSplit) error::broken_invariant("leaf kernel: a row's leaf index is not a leaf of its tree");
        k.row_leaves_[i * t_count + t] = g;
      }
    }
  });

  // Each row adds one count per tree, so the counts sum to n x T.
  std::vector<std::uint64_t> counts(leaf_count, 0);
  for (std::uint32_t g : k.row_leaves_) ++counts[g];

  for (std::size_t t = 0; t < t_count; ++t) {
    const auto& nodes = trees[t].nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i].is_leaf()) continue;
      const std::uint64_t reached = counts[k.node_leaf_[k.node_offsets_[t] + i]];
      // The leaf's sum_hess is the cover it was grown on. Rows passed here that reach the leaf
      // fewer times than covers_leaf accepts mean they are not the rows the model was fitted on.
      if (!covers_leaf(reached, nodes[i].sum_hess)) {
        return fail(error::invalid_data(
            "train", fmt::format("leaf {} of tree {} was grown on {} rows but only {} of these rows reach it: pass "
                                 "the rows the model was trained on (or refit on)",
                                 i, t, error::format_number(nodes[i].sum_hess), reached)));
      }
    }
  }

  // For example, reg_lambda 2 and subsample 0.5 give a ridge of 4. A leaf reached by 6 rows in a
  // 10-tree model then weighs 1 / ((4 + 6) x 10) = 0.01.
  const double ridge = record.reg_lambda / record.subsample;
  const double trees_d = static_cast<double>(t_count);
  k.weights_.resize(leaf_count);
  for (std::size_t g = 0; g < leaf_count; ++g) {
    // A leaf no fitting row reaches gets weight 0, so it adds nothing to any kernel row.
    k.weights_[g] = counts[g] > 0 ? 1.0 / ((ridge + static_cast<double>(counts[g])) * trees_d) : 0.0;
  }

  k.row_offsets_.assign(leaf_count + 1, 0);
  for (std::size_t g = 0; g < leaf_count; ++g) k.row_offsets_[g + 1] = k.row_offsets_[g] + counts[g];
  k.leaf_rows_.resize(n * t_count);
  // next[g] is the write cursor inside leaf g's slice. Rows are visited in ascending i, so each
  // leaf's row list comes out ascending.
  std::vector<std::size_t> next(k.row_offsets_.begin(), k.row_offsets_.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t t = 0; t < t_count; ++t)
      k.leaf_rows_[next[k.row_leaves_[i * t_count + t]]++] = static_cast<std::uint32_t>(i);
  }
  return k;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

// For each tree, adds the weight of the given leaf to every fitting row sharing that leaf. This
// sums K(x, j) over all trees at once.
void LeafKernel::add_leaves(const std::uint32_t* leaves, std::span<double> out) const {
  for (std::size_t t = 0; t < n_trees_; ++t) {
    const std::uint32_t g = leaves[t];
    const double w = weights_[g];
    for (std::size_t p = row_offsets_[g]; p < row_offsets_[g + 1]; ++p) out[leaf_rows_[p]] += w;
  }
}

void LeafKernel::add_row(std::size_t i, std::span<double> out) const {
  add_leaves(row_leaves_.data() + i * n_trees_, out);
}

// Both nodes[t] and out[t] need at least n_trees_ entries. A node outside tree t's range, or a
// split node, breaks the invariant.
void LeafKernel::global_leaves(std::span<const std::uint32_t> nodes, std::span<std::uint32_t> out) const {
  for (std::size_t t = 0; t < n_trees_; ++t) {
    const std::size_t size = node_offsets_[t + 1] - node_offsets_[t];
    const std::uint32_t g = nodes[t] < size ? node_leaf_[node_offsets_[t] + nodes[t]] : kSplit;
    if (g == kSplit) error::broken_invariant("leaf kernel: a query row's leaf index is not a leaf of its tree");
    out[t] = g;
  }
}

void LeafKernel::add_cross(std::span<const std::uint32_t> nodes, std::span<double> out) const {
  // Allocates one T-sized buffer per call. Callers that loop over many rows pay that allocation
  // each time.
  std::vector<std::uint32_t> global(n_trees_);
  global_leaves(nodes, global);
  add_leaves(global.data(), out);
}

}  // namespace kelvara::inference
