// Reference: Langley & Sage 1994, Oblivious Decision Trees and Abstract Cases; as CatBoost grows them.
#include "tree/builder/symmetric/builder.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "tree/builder/leaves.hpp"
#include "tree/builder/partition.hpp"
#include "tree/builder/split.hpp"
#include "tree/builder/split_record.hpp"

namespace kelvara::tree::builder::symmetric {

namespace {

// Below these sizes a level's work stays on the calling thread: the feature
// searches by (level nodes x total bins), the children by their rows.
constexpr std::uint64_t kParallelSearchCells = 8192;
// The search test multiplies level nodes by the total bin count; the children test adds up the
// rows of every split node.
constexpr std::size_t kParallelRows = 4096;

// One candidate position of a feature, summed over the level: the gains less gamma of the nodes
// that accept it, and how many did. A count of 0 means no node takes the position, and such cells
// are never chosen.
struct Cell {
  double score = 0.0;
  std::uint32_t count = 0;
};

// A level node after the level split was applied to it.
struct ExpandedNode {
  LevelNode level;
  SplitCondition condition;
  bool default_left = false;
  // Tree ids of the node's new left and right children, as returned by tree.expand.
  std::pair<std::uint32_t, std::uint32_t> children;
  SideSplit side;
  Bounds left_bounds;
  Bounds right_bounds;
};

// Adds the cells in [first, end); an empty range gives zero sums.
GradStats bin_sum(std::span<const GradStats> hist, std::size_t first, std::size_t end) {
  GradStats s;
  for (std::size_t b = first; b < end; ++b) s += hist[b];
  return s;
}

// Narrows the loop's 64-bit depth for the sampler; a depth above 32 bits is a broken invariant.
std::uint32_t depth_of(std::uint64_t level) {
  if (level > 0xFFFFFFFFu) error::broken_invariant("tree depth beyond 32 bits");
  return static_cast<std::uint32_t>(level);
}

}  // namespace

float SymmetricTreeBuilder::node_score(const GradStats& sums, const Bounds& bounds) const {
  // The negated test also sends a NaN hessian sum to 0, not just zero or negative ones.
  if (!(sums.sum_hess > 0.0)) return 0.0f;
  return builder::node_score(config_->weights, sums, bounds);
}

std::optional<SideSplit> SymmetricTreeBuilder::score_split(const LevelNode& node, std::int8_t monotone,
                                                           const GradStats& left, const GradStats& right) const {
  const SplitScorer scorer{&config_->weights, node.bounds, node.score, monotone};
  const SplitScore s = scorer.loss_chg(left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess);
  // A split is dropped when the scorer marks it invalid, its gain is NaN or infinite, or the
  // growth policy finds the gain too small.
  if (!s.valid || !std::isfinite(s.gain) || !config_->growth.gain_worthwhile(s.gain)) return std::nullopt;
  return SideSplit{left, right, s.left_weight, s.right_weight, s.gain};
}

std::optional<LevelSplit> SymmetricTreeBuilder::best_level_split(const data::HistCuts& cuts, bool dense,
                                                                 std::span<const LevelNode> level,
                                                                 std::uint32_t f) const {
  if (std::size_t{f} + 1 >= cuts.cut_ptrs.size()) error::broken_invariant("level split feature outside the cuts");
  const std::size_t first = cuts.cut_ptrs[f], end = cuts.cut_ptrs[f + 1];
  // With fewer than two bins, no position leaves present rows on both sides.
  if (end < first + 2) return std::nullopt;
  const std::size_t n = end - first;
  const std::int8_t sign = config_->monotone_of(f);
  const double gamma = config_->growth.gamma;
  std::vector<Cell> forward(n);
  std::vector<Cell> backward(dense ? 0 : n);
  // Adds one node's worthwhile gain, less gamma, to the cell, so each accepting node must pay
  // gamma.
  const auto offer = [&](Cell& cell, const LevelNode& node, const GradStats& left, const GradStats& right) {
    if (const auto s = score_split(node, sign, left, right)) {
      cell.score += static_cast<double>(s->gain) - gamma;
      ++cell.count;
    }
  };
  // Forward pass: bins 0..b go left and the rest, including rows with no bin for f (they are in
  // node.sums but in no bin), go right. With n = 4 and b = 1, bins 0 and 1 go left, bins 2 and 3
  // and the missing rows go right.
  for (const LevelNode& node : level) {
    if (end > node.hist.size()) error::broken_invariant("level node histogram shorter than the feature's bins");
    GradStats acc;
    for (std::size_t b = 0; b < n; ++b) {
      acc += node.hist[first + b];
      offer(forward[b], node, acc, node.sums - acc);
    }
    // A dense index has no missing rows, so the backward pass would repeat the forward splits.
    if (dense) continue;
    acc = GradStats{};
    // Backward pass: bins b..n-1 go right and everything else, missing rows included, goes left.
    // At b = 0 only the missing rows go left.
    for (std::size_t b = n; b-- > 0;) {
      acc += node.hist[first + b];
      offer(backward[b], node, node.sums - acc, acc);
    }
  }
  std::optional<LevelSplit> best;
  const auto consider = [&](const Cell& cell, std::size_t b, bool missing_left) {
    if (cell.count == 0) return;
    // The strict comparison keeps the first cell of equal score: forward cells before backward
    // ones, and among backward cells the highest bin, since that loop runs downward.
    if (!best || cell.score > best->score) best = LevelSplit{b, cell.score, f, missing_left};
  };
  for (std::size_t b = 0; b < n; ++b) consider(forward[b], b, false);
  for (std::size_t b = backward.size(); b-- > 0;) consider(backward[b], b, true);
  return best;
}

// Rebuilds one node's sides for the chosen position from its histogram, because the cells hold
// only level totals.
std::optional<SideSplit> SymmetricTreeBuilder::apply(const data::HistCuts& cuts, bool dense, const LevelNode& node,
                                                     std::uint32_t f, std::size_t bin, bool missing_left) const {
  const std::size_t first = cuts.cut_ptrs[f], end = cuts.cut_ptrs[f + 1];
  if (end > node.hist.size() || first + bin >= end) error::broken_invariant("level split outside the node histogram");
  GradStats left, right;
  if (!missing_left) {
    left = bin_sum(node.hist, first, first + bin + 1);
    right = node.sums - left;
  } else {
    const GradStats present = bin_sum(node.hist, first, end);
    // When the node has no missing rows, its missing-left split at `bin` is the forward split
    // whose last left bin is bin - 1; with bin 0 the left side would be empty.
    if (dense || (present.sum_grad == node.sums.sum_grad && present.sum_hess == node.sums.sum_hess)) {
      // No row of this node misses f: missing-left is the plain split below `bin`.
      if (bin == 0) return std::nullopt;
      left = bin_sum(node.hist, first, first + bin);
      right = node.sums - left;
    } else {
      right = bin_sum(node.hist, first + bin, end);
      left = node.sums - right;
    }
  }
  return score_split(node, config_->monotone_of(f), left, right);
}

// One tree grown level by level: the tree with its per-node records, the
// nodes of the level being grown and the finished leaves.
struct SymmetricTreeBuilder::Growth {
  Growth(const SymmetricTreeBuilder& b, const data::GHistIndex& ix, std::span<const GradPair> g, bool leaf_rows)
      : builder(b), index(ix), gpair(g), want_leaf_rows(leaf_rows) {}

  const SymmetricTreeBuilder& builder;
  const data::GHistIndex& index;
  std::span<const GradPair> gpair;
  bool want_leaf_rows;
  // Read once when the tree starts; it gates both parallel paths.
  bool threaded = pool::current_threads() > 1;

  RegTree tree;
  // Node sums and monotone bounds, root first, then each split's left and right child in the order
  // nodes are expanded; finalize_leaf_values reads both.
  std::vector<GradStats> stats;
  std::vector<Bounds> bounds;
  std::vector<LeafRows> leaves;
  std::vector<LevelNode> level;
  // Empty until the first split. `second` is searched with binary_search, so it must be sorted;
  // `first` goes back into next_allowed.
  std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> interaction;

  // The root over `rows`, with its sums and histogram.
  void start(std::span<const std::uint32_t> rows) {
    const GradStats root_sums = sum_rows(gpair, rows);
    // One histogram cell per global cut value, filled by the backend from the root's rows.
    std::vector<GradStats> root_hist(index.cuts.cut_values.size());
    builder.backend_->build(index, rows, gpair, root_hist);
    tree = RegTree::single_leaf(0.0f, static_cast<float>(root_sums.sum_hess));
    stats = {root_sums};
    bounds = {Bounds{}};
    level.push_back(LevelNode{RowIds(rows.begin(), rows.end()), std::move(root_hist), 0, root_sums, Bounds{},
                              builder.node_score(root_sums, Bounds{})});
  }

  void finish_leaf(LevelNode& node) {
    // Rows are kept only when leaf rows were asked for; the histogram is always released.
    if (want_leaf_rows) leaves.push_back(LeafRows{std::move(node.rows), static_cast<std::uint32_t>(node.node)});
    node.rows = {};
    node.hist = {};
  }

  // The level's best split over the features the interaction path allows,
  // features searched in parallel on a large level; none when no feature suits
  // any node.
  std::optional<LevelSplit> choose_split(const FeatureSet& features) const {
    const data::HistCuts& cuts = index.cuts;
    std::vector<std::uint32_t> candidates;
    for (const std::uint32_t f : features) {
      // Without an interaction state every sampled feature is a candidate.
      if (!interaction || std::ranges::binary_search(interaction->second, f)) candidates.push_back(f);
    }
    std::vector<std::optional<LevelSplit>> found(candidates.size());
    const auto search = [&](std::size_t i) {
      found[i] = builder.best_level_split(cuts, index.dense, level, candidates[i]);
    };
    // For example, 4 nodes over 3000 bins make 12000 cells, so the features are searched in
    // parallel. Each task writes only its own slot of `found`.
    if (threaded && level.size() * cuts.cut_values.size() >= kParallelSearchCells) {
      tbb::parallel_for(std::size_t{0}, candidates.size(), search);
    } else {
      for (std::size_t i = 0; i < candidates.size(); ++i) search(i);
    }
    std::optional<LevelSplit> split;
    for (const auto& s : found) {
      // When scores tie, the earliest candidate feature wins.
      if (s && (!split || s->score > split->score)) split = s;
    }
    return split;
  }

  // Applies the level split to every node it suits, node by node in level
  // order (the tree changes here only); the others become leaves.
  std::vector<ExpandedNode> split_level(const LevelSplit& split) {
    const data::HistCuts& cuts = index.cuts;
    const std::uint32_t f = split.feature;
    const std::size_t first = cuts.cut_ptrs[f];
    const std::size_t b = split.bin;
    const bool missing_left = split.missing_left;
    SplitCondition condition = MissingOnly{};
    float threshold = kMissingOnlyThreshold;
    // Forward split at b: rows whose bin is at most first + b go left, so the threshold is that
    // bin's cut value.
    if (!missing_left) {
      condition = SplitBin{static_cast<std::uint32_t>(first + b)};
      threshold = cuts.cut_values[first + b];
    } else if (b > 0) {
      condition = SplitBin{static_cast<std::uint32_t>(first + b - 1)};
      threshold = cuts.cut_values[first + b - 1];
    }
    const std::int8_t sign = builder.config_->monotone_of(f);
    std::vector<ExpandedNode> expanded;
    for (LevelNode& node : level) {
      const std::optional<SideSplit> side = builder.apply(cuts, index.dense, node, f, b, missing_left);
      if (!side) {
        finish_leaf(node);
        continue;
      }
      // Children's bounds come from the node's bounds and the feature's monotone sign, cut at the
      // midpoint of their two weights.
      const auto [lb, rb] = child_bounds(node.bounds, static_cast<double>(side->left_weight),
                                         static_cast<double>(side->right_weight), sign, false);
      const auto children = tree.expand(node.node, NodeSplit::numeric(f, missing_left, threshold), side->left_weight,
                                        static_cast<float>(side->left.sum_hess), side->right_weight,
                                        static_cast<float>(side->right.sum_hess));
      tree.nodes[node.node].split_gain = side->gain;
      // Left, then right, matching the pairs tree.expand creates.
      stats.push_back(side->left);
      bounds.push_back(lb);
      stats.push_back(side->right);
      bounds.push_back(rb);
      // The node is moved out, leaving its level entry empty; open_children or build later clears
      // the level.
      expanded.push_back(ExpandedNode{std::move(node), condition, missing_left, children, *side, lb, rb});
    }
    // The interaction state advances once per level with the chosen feature, however many nodes
    // took it.
    interaction = builder.config_->next_allowed(interaction ? std::optional(interaction->first) : std::nullopt, f);
    return expanded;
  }

  // The next level: each split node's rows divided and, unless the children
  // stay leaves (`last`), their histograms; in parallel on a large level.
  void open_children(std::vector<ExpandedNode>& expanded, std::uint32_t f, bool last) {
    // One slot per split node, so parallel tasks never write the same element. The level is
    // rebuilt afterwards as left, right pairs in expansion order.
    std::vector<std::pair<LevelNode, LevelNode>> next(expanded.size());
    const auto grow_children = [&](std::size_t i) {
      ExpandedNode& e = expanded[i];
      auto [left_rows, right_rows] = partition_rows(index, e.level.rows, f, e.condition, e.default_left);
      e.level.rows = {};
      std::vector<GradStats> left_hist, right_hist;
      // On the last level the children are never searched, so they get no histograms, only rows.
      if (!last) {
        std::tie(left_hist, right_hist) =
            child_histograms(*builder.backend_, index, gpair, left_rows, right_rows, std::move(e.level.hist));
      }
      e.level.hist = {};
      next[i] = {LevelNode{std::move(left_rows), std::move(left_hist), e.children.first, e.side.left, e.left_bounds,
                           builder.node_score(e.side.left, e.left_bounds)},
                 LevelNode{std::move(right_rows), std::move(right_hist), e.children.second, e.side.right,
                           e.right_bounds, builder.node_score(e.side.right, e.right_bounds)}};
    };
    // The rows are counted before the tasks run, because each task empties e.level.rows.
    std::size_t expanded_rows = 0;
    for (const ExpandedNode& e : expanded) expanded_rows += e.level.rows.size();
    // Parallel only with at least two split nodes and 4096 rows between them.
    if (threaded && expanded.size() >= 2 && expanded_rows >= kParallelRows) {
      tbb::parallel_for(std::size_t{0}, expanded.size(), grow_children);
    } else {
      for (std::size_t i = 0; i < expanded.size(); ++i) grow_children(i);
    }
    level.clear();
    for (auto& [left, right] : next) {
      level.push_back(std::move(left));
      level.push_back(std::move(right));
    }
  }
};

std::pair<RegTree, std::vector<LeafRows>> SymmetricTreeBuilder::build(const data::GHistIndex& index,
                                                                      std::span<const GradPair> gpair,
                                                                      std::span<const std::uint32_t> rows,
                                                                      ColumnSampler& sampler,
                                                                      bool want_leaf_rows) const {
  Growth g(*this, index, gpair, want_leaf_rows);
  g.start(rows);
  const GrowthPolicy& growth = config_->growth;
  // Depth 0 is the root level. Growth stops when the policy forbids the depth, no node is left, or
  // no feature suits any node.
  for (std::uint64_t depth = 0; growth.depth_allows(depth) && !g.level.empty(); ++depth) {
    const FeatureSet features = sampler.sample(depth_of(depth));
    const std::optional<LevelSplit> split = g.choose_split(features);
    if (!split) break;
    std::vector<ExpandedNode> expanded = g.split_level(*split);
    const bool last = !growth.depth_allows(depth + 1);
    // Without leaf rows, children that stay leaves need neither rows nor histograms, so they are
    // not partitioned at all.
    if (last && !want_leaf_rows) {
      g.level.clear();
      break;
    }
    g.open_children(expanded, split->feature, last);
  }
  // Nodes still on the level become leaves, with their rows when asked for; leaf values then come
  // from the stored sums and bounds.
  for (LevelNode& node : g.level) g.finish_leaf(node);
  finalize_leaf_values(g.tree.nodes, g.stats, g.bounds, config_->weights);
  return {std::move(g.tree), std::move(g.leaves)};
}

GrownTree SymmetricGrower::grow(const DataView& data, const TreeRequest& request) const {
  if (data.index == nullptr) error::broken_invariant("symmetric growth without a bin index");
  const std::span<const GradPair> gpair = request.gradients.split;
  // The backend is prepared with the split gradients before any histogram is built; the builder
  // refers to settings_, which outlives the call.
  data.backend->prepare(*data.index, gpair);
  auto [tree, leaves] = SymmetricTreeBuilder(settings_, *data.backend)
                            .build(*data.index, gpair, request.rows, *request.sampler, request.want_leaf_rows);
  return {std::move(tree), std::move(leaves)};
}

}  // namespace kelvara::tree::builder::symmetric
