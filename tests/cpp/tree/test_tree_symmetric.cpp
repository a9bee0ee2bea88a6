// Symmetric growth against a brute-force level grower that sums every node's
// sides straight from its rows, and the symmetric shape of what it grows.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "hist_fixtures.hpp"
#include "model/model.hpp"
#include "model/predict/predict.hpp"
#include "model/predict/reference.hpp"
#include "thread_fixtures.hpp"
#include "training/builder_settings.hpp"
#include "tree/builder/histogram/builder.hpp"
#include "tree/builder/split.hpp"
#include "tree/builder/symmetric/builder.hpp"
#include "tree/compact.hpp"
#include "tree_fixtures.hpp"

namespace kelvara::tree::builder::symmetric {
namespace {

using namespace kelvara::tree::testing;

// The knobs each case varies; a default Shape grows to depth 4 with min_child_weight 1, no gamma,
// lambda 1 and neither monotone nor interaction constraints.
struct Shape {
  std::uint64_t max_depth = 4;
  double min_child_weight = 1.0;
  double gamma = 0.0;
  double lambda = 1.0;
  std::vector<config::Monotone> monotone = {};
  std::vector<std::vector<std::uint32_t>> interaction = {};
};

// Only these fields and the Symmetric grow policy are set; every other training parameter keeps
// its TrainingParams default, so the grower and the reference see the same settings.
config::TrainingParams params_of(const Shape& s) {
  config::TrainingParams p;
  p.grow_policy = config::GrowPolicy::Symmetric;
  p.max_depth = s.max_depth;
  p.min_child_weight = s.min_child_weight;
  p.gamma = s.gamma;
  p.lambda = s.lambda;
  p.monotone_constraints = s.monotone;
  p.interaction_constraints = s.interaction;
  return p;
}

// The column sampler covers every feature of the index and varies only in its per-level fraction
// `bylevel`; `leaf_rows` asks grow_binned to also return which rows end in each leaf.
std::pair<RegTree, std::vector<LeafRows>> grow(const Shape& s, const GHistIndex& index, std::span<const GradPair> g,
                                               std::span<const std::uint32_t> rows, bool leaf_rows = false,
                                               double bylevel = 1.0) {
  ColumnSampler sampler(static_cast<std::uint32_t>(index.n_features), std::nullopt, 5, 1.0, bylevel, 1.0);
  return grow_binned(training::builder_settings(params_of(s)), index, g, rows, sampler, leaf_rows);
}

// Row r's bin of feature f, none when the cell is missing.
std::optional<std::uint32_t> bin_or_missing(const GHistIndex& index, std::uint32_t r, std::uint32_t f) {
  // Bins of feature f occupy the global range [cut_ptrs[f], cut_ptrs[f+1]), so the first stored
  // entry of row r in that range is its bin; a row with no entry there is missing for f.
  for (std::uint64_t k = index.row_ptr[r]; k < index.row_ptr[r + 1]; ++k) {
    if (index.index[k] >= index.cuts.cut_ptrs[f] && index.index[k] < index.cuts.cut_ptrs[f + 1]) return index.index[k];
  }
  return std::nullopt;
}

// Level growth from first principles: for every feature, position and missing
// direction, each node's two sides summed from its rows, the worthwhile gains
// (less gamma) added over the level; the first strictly best wins and is
// applied to each node that can take it.
RegTree reference_tree(const Shape& setup, const GHistIndex& index, std::span<const GradPair> g,
                       std::span<const std::uint32_t> rows) {
  const BuilderSettings cfg = training::builder_settings(params_of(setup));
  const WeightParams& w = cfg.weights;
  // A node of the level being grown: the rows that reach it, its id in the tree and the weight
  // bounds handed down from monotone splits.
  struct Open {
    std::vector<std::uint32_t> rows;
    std::size_t node;
    Bounds bounds;
  };
  // A node with no hessian scores 0 rather than going through node_score.
  const auto score_of = [&](const Open& o) {
    const GradStats s = sum_rows(g, o.rows);
    return s.sum_hess > 0.0 ? builder::node_score(w, s, o.bounds) : 0.0f;
  };
  // The gain of sending `goes_left` rows of node o left, when worthwhile.
  const auto gain_of = [&](const Open& o, std::uint32_t f, auto goes_left) -> std::optional<SplitScore> {
    GradStats l, r;
    for (const std::uint32_t row : o.rows) (goes_left(row) ? l : r).add(g[row]);
    const SplitScore s = SplitScorer{&w, o.bounds, score_of(o), cfg.monotone_of(f)}.loss_chg(l.sum_grad, l.sum_hess,
                                                                                             r.sum_grad, r.sum_hess);
    // The negated comparisons also reject a NaN gain; gains of at most 1e-6, or below gamma, count
    // as no split for this node.
    if (!s.valid || !std::isfinite(s.gain) || !(s.gain > 1e-6) || !(s.gain >= setup.gamma)) return std::nullopt;
    return s;
  };
  // Builds a row predicate for splitting feature f at global bin `bin`. With missing right, bins
  // up to and including `bin` go left; with missing left, only bins strictly below `bin` go left,
  // together with missing rows. For bins 10..13 and bin 11: forward sends 10 and 11 left, backward
  // sends 10 and missing rows left.
  const auto rule = [&](std::uint32_t f, std::uint32_t bin, bool missing_left) {
    return [&index, f, bin, missing_left](std::uint32_t row) {
      const auto b = bin_or_missing(index, row, f);
      if (!b) return missing_left;
      return missing_left ? *b < bin : *b <= bin;
    };
  };

  // The root starts as a leaf of weight 0 carrying the summed hessian; `stats` and `bounds` grow
  // alongside the nodes so finalize_leaf_values can set every leaf value at the end.
  const GradStats root = sum_rows(g, rows);
  RegTree tree = RegTree::single_leaf(0.0f, static_cast<float>(root.sum_hess));
  std::vector<GradStats> stats{root};
  std::vector<Bounds> bounds{Bounds{}};
  std::vector<Open> level{{{rows.begin(), rows.end()}, 0, Bounds{}}};
  // Empty `path` and `allowed` mean no interaction restriction has been applied yet;
  // cfg.next_allowed narrows them after each level.
  std::optional<std::vector<std::uint32_t>> path;
  std::optional<std::vector<std::uint32_t>> allowed;
  // One iteration per level, ending at max_depth or once a level splits no node, which leaves
  // `level` empty.
  for (std::uint64_t depth = 0; depth < setup.max_depth && !level.empty(); ++depth) {
    struct Best {
      double score;
      std::uint32_t f, bin;
      bool missing_left;
    };
    std::optional<Best> best;
    for (std::uint32_t f = 0; f < index.n_features; ++f) {
      // `allowed` is searched with binary_search, so the feature list from next_allowed must be
      // sorted.
      if (allowed && !std::ranges::binary_search(*allowed, f)) continue;
      const std::uint32_t first = index.cuts.cut_ptrs[f], end = index.cuts.cut_ptrs[f + 1];
      // A feature with fewer than two bins has no position that can separate rows and is skipped.
      if (end - first < 2) continue;
      // Forward positions upwards, then (with missing cells) backward ones downwards.
      std::vector<std::pair<std::uint32_t, bool>> order;
      for (std::uint32_t b = first; b < end; ++b) order.emplace_back(b, false);
      // Dense data has no missing cells, so only the forward positions, which send missing rows
      // right, are tried.
      if (!index.dense) {
        for (std::uint32_t b = end; b-- > first;) order.emplace_back(b, true);
      }
      for (const auto& [b, missing_left] : order) {
        // A position's level score adds gain minus gamma over the nodes that would take it; nodes
        // that reject it add nothing. For example, gains of 10 and 3 with gamma 2 score 8 + 1 = 9.
        double score = 0.0;
        int count = 0;
        for (const Open& o : level) {
          if (const auto s = gain_of(o, f, rule(f, b, missing_left))) {
            score += static_cast<double>(s->gain) - setup.gamma;
            ++count;
          }
        }
        // The strict comparison keeps the first position reaching the best score, in the order
        // feature, then forward, then backward, so ties go to the lower feature.
        if (count > 0 && (!best || score > best->score)) best = Best{score, f, b, missing_left};
      }
    }
    if (!best) break;
    std::vector<Open> next;
    // The chosen split is applied node by node; a node for which it is not worthwhile stays a
    // leaf, which is how a level ends up only partly split.
    for (const Open& o : level) {
      const auto goes_left = rule(best->f, best->bin, best->missing_left);
      const auto s = gain_of(o, best->f, goes_left);
      if (!s) continue;
      // A forward split stores the cut value of its bin as threshold.
      float threshold = index.cuts.cut_values[best->bin];
      // With missing left, only bins below `bin` go left, so the threshold is the previous bin's
      // cut value; at the feature's first bin no present value goes left and the special
      // missing-only threshold is used.
      if (best->missing_left) {
        threshold =
            best->bin == index.cuts.cut_ptrs[best->f] ? kMissingOnlyThreshold : index.cuts.cut_values[best->bin - 1];
      }
      Open left{{}, 0, {}}, right{{}, 0, {}};
      for (const std::uint32_t r : o.rows) (goes_left(r) ? left : right).rows.push_back(r);
      const GradStats ls = sum_rows(g, left.rows), rs = sum_rows(g, right.rows);
      // Child weights come from the split score, while child hessians are summed from the rows
      // actually sent each way.
      const auto [cl, cr] =
          tree.expand(o.node, NodeSplit::numeric(best->f, best->missing_left, threshold), s->left_weight,
                      static_cast<float>(ls.sum_hess), s->right_weight, static_cast<float>(rs.sum_hess));
      tree.nodes[o.node].split_gain = s->gain;
      // Children inherit bounds tightened by the chosen feature's monotone constraint.
      const auto [bl, br] = child_bounds(o.bounds, s->left_weight, s->right_weight, cfg.monotone_of(best->f), false);
      stats.push_back(ls), stats.push_back(rs), bounds.push_back(bl), bounds.push_back(br);
      left.node = cl, left.bounds = bl, right.node = cr, right.bounds = br;
      next.push_back(std::move(left));
      next.push_back(std::move(right));
    }
    // The interaction path advances by the level's feature; when next_allowed gives nothing, path
    // and allowed keep their values.
    if (auto step = cfg.next_allowed(path, best->f)) path = step->first, allowed = step->second;
    level = std::move(next);
  }
  finalize_leaf_values(tree.nodes, stats, bounds, w);
  return tree;
}

// Every level's internal nodes share one split.
void expect_symmetric(const RegTree& t, const std::string& what) {
  // Walks the tree level by level; the first internal node of each level is the reference the rest
  // must match, and leaves are skipped.
  std::vector<std::size_t> level{0};
  while (!level.empty()) {
    std::vector<std::size_t> next;
    const Node* shared = nullptr;
    for (const std::size_t n : level) {
      const Node& node = t.nodes[n];
      if (node.is_leaf()) continue;
      if (shared == nullptr) shared = &node;
      EXPECT_EQ(node.split_feature, shared->split_feature) << what;
      EXPECT_EQ(node.split_cond, shared->split_cond) << what;
      EXPECT_EQ(node.default_left, shared->default_left) << what;
      next.push_back(node.left);
      next.push_back(node.right);
    }
    level = std::move(next);
  }
}

// For each missing fraction and seed, every case must equal the brute-force tree, be symmetric and
// stay within max_depth.
TEST(SymmetricGrowth, MatchesBruteForceLevelReference) {
  using M = config::Monotone;
  const std::vector<std::pair<std::string, Shape>> cases = {
      {"depth 4", {}},
      {"stump", {.max_depth = 1}},
      {"depth 6, heavy children", {.max_depth = 6, .min_child_weight = 30.0}},
      {"gamma and lambda", {.max_depth = 5, .gamma = 8.0, .lambda = 4.0}},
      {"deep, small gamma", {.max_depth = 6, .gamma = 2.0}},
      {"monotone", {.max_depth = 5, .monotone = {M::Decreasing, M::Increasing, M::Increasing}}},
      {"interaction constraints", {.max_depth = 4, .interaction = {{0, 2}, {1, 3}}}},
  };
  // Coverage flags gathered over all runs, so the test fails if no case leaves a level partly
  // split or sends missing values left.
  bool partly_split_level = false, missing_left = false;
  for (const double missing : {0.0, 0.15}) {
    for (const std::uint32_t seed : {3u, 4u, 5u}) {
      data::Matrix m = small_ints(300, 4, missing, seed);
      if (seed == 5) {
        // Feature 3 repeats feature 0: equal level scores, the first feature wins.
        for (std::uint64_t r = 0; r < m.rows; ++r) m.dense[r * 4 + 3] = m.dense[r * 4];
      }
      const GHistIndex index = index_of(m);
      const auto g = signal_grads(m, seed + 20);
      const auto rows = scattered_rows(m.rows);
      for (const auto& [name, setup] : cases) {
        const std::string what = name + " missing " + std::to_string(missing) + " seed " + std::to_string(seed);
        const RegTree got = grow(setup, index, g, rows).first;
        expect_same_tree(got, reference_tree(setup, index, g, rows), what);
        expect_symmetric(got, what);
        EXPECT_LE(max_depth_of(got), setup.max_depth) << what;
        std::size_t internal = 0;
        for (const Node& n : got.nodes) {
          internal += n.is_leaf() ? 0 : 1;
          missing_left = missing_left || (!n.is_leaf() && n.default_left);
          // Dense data: only the direction with missing values right is tried.
          if (missing == 0.0 && !n.is_leaf()) {
            EXPECT_FALSE(n.default_left) << what;
          }
        }
        // A full tree of depth d has 2^d - 1 internal nodes; depth 3 with 7 internal gives 8, not
        // less than 8, so only a level with an unsplit node sets the flag.
        partly_split_level = partly_split_level || (internal + 1 < (std::size_t{1} << max_depth_of(got)));
      }
    }
  }
  EXPECT_TRUE(partly_split_level) << "no case left a node of a split level unsplit";
  EXPECT_TRUE(missing_left) << "no case sent missing values left";
}

// With a sampled level set, one draw per level serves every node of the level.
TEST(SymmetricGrowth, LevelFeaturesAreDrawnOncePerLevel) {
  const data::Matrix m = small_ints(500, 6, 0.0, 9);
  const GHistIndex index = index_of(m);
  const auto g = signal_grads(m, 10);
  const RegTree t = grow({.max_depth = 3}, index, g, all_rows(m.rows), false, 0.5).first;
  // A sampler built with the same arguments replays the per-level draws, so each split feature at
  // a depth must lie in that depth's sampled set.
  ColumnSampler expect(6, std::nullopt, 5, 1.0, 0.5, 1.0);
  std::vector<std::size_t> level{0};
  for (std::uint32_t depth = 0; !level.empty(); ++depth) {
    const FeatureSet allowed = expect.sample(depth);
    std::vector<std::size_t> next;
    for (const std::size_t n : level) {
      if (t.nodes[n].is_leaf()) continue;
      EXPECT_TRUE(std::ranges::binary_search(allowed, t.nodes[n].split_feature)) << "depth " << depth;
      next.push_back(t.nodes[n].left);
      next.push_back(t.nodes[n].right);
    }
    level = std::move(next);
  }
  // Sampling half the features per level still lets the tree reach the full depth 3.
  EXPECT_EQ(max_depth_of(t), 3u);
}

TEST(SymmetricGrowth, EdgesOfDepthAndBins) {
  const data::Matrix m = small_ints(300, 3, 0.1, 6);
  const GHistIndex index = index_of(m);
  const auto g = signal_grads(m, 7);
  const auto rows = all_rows(m.rows);
  // Depth 0 gives a single leaf; depth 2 at most 3 splits and 4 leaves.
  const RegTree leaf = grow({.max_depth = 0}, index, g, rows).first;
  ASSERT_EQ(leaf.nodes.size(), 1u);
  const GradStats root = sum_rows(g, rows);
  // A lone root's value is -G / (H + lambda), with lambda 1 by default.
  EXPECT_EQ(leaf.nodes[0].leaf_value, static_cast<float>(-root.sum_grad / (root.sum_hess + 1.0)));
  const auto [two, two_rows] = grow({.max_depth = 2}, index, g, rows, true);
  // Depth 2 holds at most 1 + 2 + 4 = 7 nodes.
  EXPECT_LE(two.nodes.size(), 7u);
  expect_leaf_rows(two, two_rows, m, rows, "depth 2");
  // A feature with a single bin is never chosen: give all rows the same value of
  // the feature that carries the signal.
  data::Matrix flat = m;
  for (std::uint64_t r = 0; r < flat.rows; ++r) flat.dense[r * 3] = 4.0f;
  const GHistIndex flat_index = index_of(flat);
  // After flattening, feature 0 must have a single bin, so the test checks the case it means to.
  ASSERT_EQ(flat_index.cuts.cut_ptrs[1] - flat_index.cuts.cut_ptrs[0], 1u);
  for (const Node& n : grow({.max_depth = 4}, flat_index, g, rows).first.nodes) {
    if (!n.is_leaf()) {
      EXPECT_NE(n.split_feature, 0u);
    }
  }
  // A level where no position helps any node ends the growth: constant gradients.
  const std::vector<GradPair> constant(m.rows, GradPair{1.0f, 1.0f});
  // With every gradient and hessian equal to 1, the test expects no split to pass, so only the
  // root remains.
  EXPECT_EQ(grow({.max_depth = 4}, index, constant, rows).first.nodes.size(), 1u);
}

// The trees are symmetric to the compact forest: each gets a lookup table, and
// the table walk predicts what the node walk predicts.
TEST(SymmetricGrowth, CompactForestTablesPredictLikeTheNodeWalk) {
  const data::Matrix m = small_ints(2000, 5, 0.1, 12);
  const GHistIndex index = index_of(m);
  std::vector<tree::RegTree> trees;
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    const auto g = signal_grads(m, seed);
    trees.push_back(grow({.max_depth = 4 + seed % 2}, index, g, all_rows(m.rows)).first);
  }
  // Each symmetric tree must get a table whose level count equals its depth.
  const CompactForest forest = CompactForest::build(trees);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    ASSERT_TRUE(forest.symmetric[t]) << "tree " << t;
    EXPECT_EQ(forest.symmetric[t]->levels.size(), max_depth_of(trees[t]));
  }
  // One output, one target and a base score of 0.25; the table-based margins must equal the
  // reference node walk, with each tree weighted 1, exactly.
  model::BoostedModel model;
  model.n_outputs = 1;
  model.n_targets = 1;
  model.n_features = m.cols;
  model.base_score = {0.25f};
  model.set_trees(trees);
  auto d = data::DMatrix::from_dense_vec(m.dense, m.rows, m.cols);
  ASSERT_TRUE(d);
  const std::vector<float> fast = margin_from_trees(model, *d, 0, trees.size());
  const std::vector<float> plain =
      model::reference::margins(model, *d, 0, trees.size(), [](std::size_t) { return 1.0f; });
  EXPECT_EQ(fast, plain);
}

// Large enough for the parallel feature searches and child builds.
TEST(SymmetricGrowth, SameTreeAndLeafRowsOnOneAndEightThreads) {
  const data::Matrix m = small_ints(30000, 6, 0.1, 31);
  const GHistIndex index = index_of(m);
  std::vector<GradPair> g(m.rows);
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    // Gradients mix a pattern from the row index with a step on feature 0 above 4, giving the
    // splits a signal; hessians range from 0.1 to 0.1 + 0.113 * 16.
    g[r] = {0.37f * static_cast<float>(static_cast<int>((r * 7919) % 13) - 6) + (m.dense[r * 6] > 4.0f ? 1.1f : -0.3f),
            0.1f + 0.113f * static_cast<float>((r * 31) % 17)};
  }
  const auto rows = scattered_rows(m.rows);
  // min_child_weight 0 lets small nodes keep splitting, so the tree grows deep and there is more
  // work to run in parallel.
  const Shape setup{.max_depth = 6, .min_child_weight = 0.0};
  // Both runs use the same inputs and sampling fraction; tree and leaf rows must not depend on the
  // thread count.
  const auto one = pool::testing::on_threads(1, [&] { return grow(setup, index, g, rows, true, 0.7); });
  const auto eight = pool::testing::on_threads(8, [&] { return grow(setup, index, g, rows, true, 0.7); });
  expect_same_growth(one, eight, "symmetric");
  // More than 31 nodes, the size of a full depth-4 tree, shows the growth went past depth 4.
  EXPECT_GT(one.first.nodes.size(), 31u);
  expect_leaf_rows(one.first, one.second, m, rows, "symmetric");
}

}  // namespace
}  // namespace kelvara::tree::builder::symmetric
