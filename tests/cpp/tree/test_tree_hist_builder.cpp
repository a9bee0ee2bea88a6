#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "hist_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "training/builder_settings.hpp"
#include "tree/builder/histogram/builder.hpp"
#include "tree/builder/split.hpp"
#include "tree_fixtures.hpp"

namespace kelvara::tree::builder::histogram {
namespace {

using namespace kelvara::tree::testing;

struct Grow {
  std::uint64_t max_depth = 6;
  double min_child_weight = 1.0;
  double gamma = 0.0;
  double lambda = 1.0;
  double alpha = 0.0;
  std::vector<config::Monotone> monotone = {};
};

config::TrainingParams params_of(const Grow& s) {
  config::TrainingParams p;
  p.max_depth = s.max_depth;
  p.min_child_weight = s.min_child_weight;
  p.gamma = s.gamma;
  p.lambda = s.lambda;
  p.alpha = s.alpha;
  p.monotone_constraints = s.monotone;
  return p;
}

std::pair<RegTree, std::vector<LeafRows>> grow(const config::TrainingParams& p, const GHistIndex& index,
                                               std::span<const GradPair> g, std::span<const std::uint32_t> rows,
                                               bool leaf_rows, double bynode = 1.0) {
  ColumnSampler sampler(static_cast<std::uint32_t>(index.n_features), std::nullopt, 7, 1.0, 1.0, bynode);
  return grow_binned(training::builder_settings(p), index, g, rows, sampler, leaf_rows, 11);
}

// Depth-wise growth by exhaustive search: every node's sums and every
// candidate's sides summed straight from its rows, level by level, nodes
// numbered in the order they are split.
RegTree reference_tree(const config::TrainingParams& p, const GHistIndex& index, std::span<const GradPair> g,
                       std::span<const std::uint32_t> rows) {
  const BuilderSettings cfg = training::builder_settings(p);
  const WeightParams& w = cfg.weights;
  struct Open {
    std::vector<std::uint32_t> rows;
    std::size_t node;
    Bounds bounds;
  };
  const GradStats root = sum_rows(g, rows);
  RegTree tree = RegTree::single_leaf(0.0f, static_cast<float>(root.sum_hess));
  std::vector<GradStats> stats{root};
  std::vector<Bounds> bounds{Bounds{}};
  std::vector<Open> level{{std::vector<std::uint32_t>(rows.begin(), rows.end()), 0, Bounds{}}};
  for (std::uint64_t depth = 0; !level.empty() && (p.max_depth == 0 || depth < p.max_depth); ++depth) {
    std::vector<Open> next;
    for (const Open& o : level) {
      const auto [best_gain, best_f, best_bin, best_score, best_l, best_r] =
          exhaustive_split(cfg, index, g, o.rows, o.bounds, all_rows(index.n_features));
      const bool take = best_gain > 1e-6 && best_gain >= p.gamma && best_l.sum_hess >= w.min_child_weight &&
                        best_r.sum_hess >= w.min_child_weight;
      if (!take) continue;
      const auto [cl, cr] = tree.expand(o.node, NodeSplit::numeric(best_f, false, index.cuts.cut_values[best_bin]),
                                        best_score.left_weight, static_cast<float>(best_l.sum_hess),
                                        best_score.right_weight, static_cast<float>(best_r.sum_hess));
      tree.nodes[o.node].split_gain = best_gain;
      const auto [bl, br] =
          child_bounds(o.bounds, best_score.left_weight, best_score.right_weight, cfg.monotone_of(best_f), false);
      stats.push_back(best_l), stats.push_back(best_r), bounds.push_back(bl), bounds.push_back(br);
      Open left{{}, cl, bl}, right{{}, cr, br};
      for (const std::uint32_t r : o.rows) (bin_of(index, r, best_f) <= best_bin ? left : right).rows.push_back(r);
      next.push_back(std::move(left));
      next.push_back(std::move(right));
    }
    level = std::move(next);
  }
  finalize_leaf_values(tree.nodes, stats, bounds, w);
  return tree;
}

TEST(HistogramTreeBuilder, DepthwiseGrowthMatchesExhaustiveReference) {
  const data::Matrix m = small_ints(300, 3, 0.0, 3);
  const GHistIndex index = index_of(m);
  const auto g = signal_grads(m, 5);
  const auto rows = scattered_rows(m.rows);
  using M = config::Monotone;
  const std::vector<std::pair<std::string, Grow>> cases = {
      {"defaults", {}},
      {"stump", {.max_depth = 1}},
      {"unlimited depth, heavy children", {.max_depth = 0, .min_child_weight = 25.0}},
      {"gamma and regularisation", {.max_depth = 4, .gamma = 12.0, .lambda = 3.0, .alpha = 2.0}},
      {"monotone", {.max_depth = 5, .monotone = {M::Decreasing, M::Increasing}}},
  };
  for (const auto& [name, setup] : cases) {
    const auto p = params_of(setup);
    const RegTree got = grow(p, index, g, rows, false).first;
    expect_same_tree(got, reference_tree(p, index, g, rows), name);
    EXPECT_GT(got.nodes.size(), 1u) << name;
    if (p.max_depth != 0) {
      EXPECT_LE(max_depth_of(got), p.max_depth) << name;
    }
    for (const Node& n : got.nodes) {
      if (n.is_leaf()) {
        EXPECT_GE(n.sum_hess, setup.min_child_weight) << name;
      }
    }
  }
}

TEST(HistogramTreeBuilder, MonotoneFeaturesGiveMonotonePredictions) {
  const data::Matrix m = small_ints(2000, 3, 0.0, 8);
  const GHistIndex index = index_of(m);
  const auto g = signal_grads(m, 9);  // the signal rises in feature 0 and falls in feature 1
  // Feature 2 is noise: any split on it must still follow its constraint.
  using M = config::Monotone;
  auto p = params_of({.max_depth = 6, .monotone = {M::Decreasing, M::Increasing, M::Decreasing}});
  const RegTree t = grow(p, index, g, all_rows(m.rows), false).first;
  ASSERT_GT(t.nodes.size(), 3u);
  for (std::uint64_t r = 0; r < 50; ++r) {
    std::vector<float> row(m.dense.begin() + r * 3, m.dense.begin() + r * 3 + 3);
    for (std::size_t f : {0u, 1u, 2u}) {
      std::vector<float> x = row;
      float prev = 0.0f;
      for (int v = 0; v < 10; ++v) {
        x[f] = static_cast<float>(v);
        const float y = t.predict_row(std::span<const float>(x));
        if (v > 0) {
          EXPECT_TRUE(f == 1 ? y >= prev : y <= prev) << "feature " << f << " value " << v;
        }
        prev = y;
      }
    }
  }
}

TEST(HistogramTreeBuilder, SingleLeafTrees) {
  const data::Matrix m = small_ints(300, 3, 0.0, 3);
  const GHistIndex index = index_of(m);
  const auto g = signal_grads(m, 5);
  const auto rows = all_rows(m.rows);
  const GradStats root = sum_rows(g, rows);

  // No rows: no positive hessian, value 0.
  const auto [empty, empty_leaves] = grow(params_of({}), index, g, {}, true);
  ASSERT_EQ(empty.nodes.size(), 1u);
  EXPECT_EQ(empty.nodes[0].leaf_value, 0.0f);
  ASSERT_EQ(empty_leaves.size(), 1u);
  EXPECT_TRUE(empty_leaves[0].rows.empty());

  // A gain exactly at gamma is taken; just above it, the root stays a leaf
  // with its finalised weight.
  const RegTree split = grow(params_of({.max_depth = 1}), index, g, rows, false).first;
  ASSERT_EQ(split.nodes.size(), 3u);
  const double gain = split.nodes[0].split_gain;
  EXPECT_EQ(grow(params_of({.max_depth = 1, .gamma = gain}), index, g, rows, false).first.nodes.size(), 3u);
  const RegTree leaf =
      grow(params_of({.max_depth = 1, .gamma = std::nextafter(gain, 1e300)}), index, g, rows, false).first;
  ASSERT_EQ(leaf.nodes.size(), 1u);
  EXPECT_EQ(leaf.nodes[0].leaf_value, static_cast<float>(-root.sum_grad / (root.sum_hess + 1.0)));
  EXPECT_EQ(leaf.nodes[0].sum_hess, static_cast<float>(root.sum_hess));

  // A min_child_weight no split can meet on both sides.
  EXPECT_EQ(grow(params_of({.min_child_weight = root.sum_hess}), index, g, rows, false).first.nodes.size(), 1u);
}

TEST(HistogramTreeBuilder, DepthLimitedChildrenStillAdvanceTheSampler) {
  const data::Matrix m = small_ints(300, 6, 0.0, 3);
  const GHistIndex index = index_of(m);
  const auto g = signal_grads(m, 5);
  const auto p = params_of({.max_depth = 1});
  for (const bool leaf_rows : {false, true}) {
    ColumnSampler used(6, std::nullopt, 7, 1.0, 1.0, 0.5);
    const auto [tree, leaves] = grow_binned(training::builder_settings(p), index, g, all_rows(m.rows), used, leaf_rows);
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(leaves.size(), leaf_rows ? 2u : 0u);
    ColumnSampler fresh(6, std::nullopt, 7, 1.0, 1.0, 0.5);
    for (int i = 0; i < 3; ++i) (void)fresh.sample(i == 0 ? 0 : 1);
    const FeatureSet a = used.sample(1), e = fresh.sample(1);
    EXPECT_TRUE(std::ranges::equal(a, e)) << "leaf rows " << leaf_rows;
  }
}

TEST(HistogramTreeBuilder, QuantisedLeafRenewalUsesExactSums) {
  const data::Matrix m = small_ints(3000, 3, 0.05, 12);
  const GHistIndex index = index_of(m);
  std::vector<GradPair> g = signal_grads(m, 13);
  for (auto& p : g) p.grad *= 0.731f;  // off the quantisation grid
  const auto rows = all_rows(m.rows);
  for (const bool renew : {false, true}) {
    auto p = params_of({.max_depth = 4});
    p.use_quantized_grad = config::QuantizedGrad{8, false, renew};
    const auto [tree, leaves] = grow(p, index, g, rows, true);
    ASSERT_GT(leaves.size(), 4u);
    std::size_t exact = 0;
    for (const LeafRows& l : leaves) {
      const GradStats s = sum_rows(g, l.rows);
      exact += tree.nodes[l.node].leaf_value == static_cast<float>(-s.sum_grad / (s.sum_hess + 1.0)) ? 1 : 0;
    }
    EXPECT_EQ(exact == leaves.size(), renew);
  }
}

// Missing cells and a categorical feature; large enough for every parallel path.
TEST(HistogramTreeBuilder, SameTreeAndLeafRowsOnOneAndEightThreads) {
  const LargeFixture fx = large_fixture();
  const data::Matrix& m = fx.m;
  const GHistIndex& index = fx.index;
  const auto& g = fx.g;
  const auto& rows = fx.rows;
  config::TrainingParams plain = params_of({.max_depth = 7, .min_child_weight = 0.0});
  plain.interaction_constraints = {{0, 2}, {1, 2, 3}};
  config::TrainingParams quant = plain;
  quant.use_quantized_grad = config::QuantizedGrad{16, true, true};
  config::TrainingParams smooth = params_of({.max_depth = 5});
  smooth.path_smooth = 2.0;
  smooth.extra_trees = 99;
  const std::vector<std::pair<std::string, const config::TrainingParams*>> cases = {
      {"plain", &plain}, {"quantised with leaf renewal", &quant}, {"path smoothing and extra trees", &smooth}};
  for (const auto& [name, p] : cases) {
    const auto one = pool::testing::on_threads(1, [&] { return grow(*p, index, g, rows, true, 0.8); });
    const auto eight = pool::testing::on_threads(8, [&] { return grow(*p, index, g, rows, true, 0.8); });
    expect_same_growth(one, eight, name);
    EXPECT_GT(one.first.nodes.size(), 15u) << name;
    expect_leaf_rows(one.first, one.second, m, rows, name);
  }
}

// Over a matrix without missing cells (a categorical feature among them) the
// compact layout grows the wide layout's tree and leaf rows, for every growth
// policy, with and without quantised gradients, on one, three and eight threads.
TEST(HistogramTreeBuilder, CompactLayoutGrowsTheWideLayoutsTree) {
  data::Matrix m = small_ints(30000, 6, 0.0, 41);
  m.types = {0, 0, 1, 0, 0, 0};
  const GHistIndex wide = index_of(m);
  const GHistIndex compact = compact_index_of(m);
  ASSERT_TRUE(compact.is_compact());
  ASSERT_FALSE(compact.compact_columns.empty());  // histograms and partitions read its feature-major bytes
  std::vector<GradPair> g = random_grads(m.rows, 42);
  for (std::uint64_t r = 0; r < m.rows; ++r) g[r].grad += m.dense[r * 6] > 4.0f ? 1.1f : -0.3f;
  const auto rows = scattered_rows(m.rows);
  config::TrainingParams depthwise = params_of({.max_depth = 7, .min_child_weight = 0.0});
  config::TrainingParams lossguide = depthwise;
  lossguide.grow_policy = config::GrowPolicy::Lossguide;
  lossguide.max_depth = 0;
  lossguide.max_leaves = 60;
  config::TrainingParams symmetric = params_of({.max_depth = 5});
  symmetric.grow_policy = config::GrowPolicy::Symmetric;
  config::TrainingParams quant = depthwise;
  quant.use_quantized_grad = config::QuantizedGrad{16, true, true};
  const std::vector<std::pair<std::string, const config::TrainingParams*>> cases = {
      {"depthwise", &depthwise}, {"lossguide", &lossguide}, {"symmetric", &symmetric}, {"quantised", &quant}};
  for (const auto& [name, p] : cases) {
    for (const std::size_t threads : {1, 3, 8}) {
      const auto want = pool::testing::on_threads(threads, [&] { return grow(*p, wide, g, rows, true, 0.8); });
      const auto got = pool::testing::on_threads(threads, [&] { return grow(*p, compact, g, rows, true, 0.8); });
      expect_same_growth(got, want, name + " on " + std::to_string(threads));
      EXPECT_GT(got.first.nodes.size(), 15u) << name;
    }
  }
}

// Loss-guided growth on eight workers builds children ahead of their turn in
// the parent's stretch of the tree's row list; a candidate the budget leaves a
// leaf gets its rows back in order. Leaf rows are the one-worker loop's, in
// sequence and in the root list's order, for budgets that run out while
// children are built ahead, and for root lists that do not ascend (no building
// ahead then).
TEST(HistogramTreeBuilder, LossguideLeafRowsKeepTheirOrderOnEightWorkers) {
  const LargeFixture fx = large_fixture();
  auto p = params_of({.max_depth = 0, .min_child_weight = 0.0});
  p.grow_policy = config::GrowPolicy::Lossguide;
  const std::vector<std::uint32_t> ascending = all_rows(fx.m.rows);
  const std::vector<std::uint32_t> descending(ascending.rbegin(), ascending.rend());
  const std::vector<std::pair<std::string, const std::vector<std::uint32_t>*>> roots = {
      {"ascending", &ascending}, {"descending", &descending}, {"scattered, some twice", &fx.rows}};
  for (const std::uint64_t leaves : {9, 40, 255}) {
    p.max_leaves = leaves;
    for (const auto& [order, rows] : roots) {
      const std::string name = std::to_string(leaves) + " leaves, " + order;
      const auto one = pool::testing::on_threads(1, [&] { return grow(p, fx.index, fx.g, *rows, true); });
      const auto eight = pool::testing::on_threads(8, [&] { return grow(p, fx.index, fx.g, *rows, true); });
      expect_same_growth(one, eight, name);
      expect_leaf_rows(eight.first, eight.second, fx.m, *rows, name);
      if (rows == &fx.rows) continue;  // lists some rows twice
      std::vector<std::size_t> at(fx.m.rows);
      for (std::size_t i = 0; i < rows->size(); ++i) at[(*rows)[i]] = i;
      for (const LeafRows& l : eight.second) {
        EXPECT_TRUE(std::ranges::is_sorted(l.rows, {}, [&](std::uint32_t r) { return at[r]; })) << name;
      }
    }
  }
}

// A histogram taken from the pool is all zeros at the length asked for,
// whatever the one handed back held.
TEST(HistogramPool, TakesZeroedHistogramsOfTheLengthAsked) {
  HistogramPool pool;
  std::vector<GradStats> used(300, GradStats{1.5, 2.5});
  pool.give(std::move(used));
  for (const std::size_t n : {100, 500, 0}) {
    const std::vector<GradStats> h = pool.take(n);
    ASSERT_EQ(h.size(), n);
    EXPECT_TRUE(std::ranges::all_of(h, [](const GradStats& c) { return c.sum_grad == 0.0 && c.sum_hess == 0.0; }));
    pool.give(std::vector<GradStats>(h.size(), GradStats{3.0, 4.0}));
  }
}

// A loss-guided tree gives back the histogram of every candidate it will never
// split: one that cannot be split, and one below the best the leaf budget can
// still reach. The pool so ends holding the most histograms live at once:
// about half the leaves (when as many candidates wait as splits are left),
// not one per leaf.
TEST(HistogramTreeBuilder, LossguideHoldsHistogramsOnlyForCandidatesItMaySplit) {
  const LargeFixture fx = large_fixture();
  auto p = params_of({.max_depth = 0, .min_child_weight = 0.0});
  p.grow_policy = config::GrowPolicy::Lossguide;
  const std::vector<std::uint32_t> rows = all_rows(fx.m.rows);
  for (const std::uint64_t leaves : {16, 64}) {
    p.max_leaves = leaves;
    HistogramPool hists;
    HistogramTreeBuilder builder(training::builder_settings(p), std::nullopt, tree::hist::kCpuBackend, 11, &hists);
    ColumnSampler sampler(static_cast<std::uint32_t>(fx.index.n_features), std::nullopt, 7, 1.0, 1.0, 1.0);
    const auto grown = pool::testing::on_threads(
        1, [&] { return builder.build_inner(fx.index, fx.g, rows, sampler, false, grow_lossguide); });
    ASSERT_EQ(std::ranges::count_if(grown.first.nodes, [](const Node& n) { return n.is_leaf(); }), leaves);
    EXPECT_LE(hists.size(), leaves / 2 + 2) << leaves << " leaves";
  }
}

// Every histogram a tree takes comes back to the pool, on eight workers too:
// children built ahead of their turn and never used, by a flight the tree no
// longer waits for or for a candidate that ends a leaf, give theirs back.
TEST(HistogramTreeBuilder, EveryHistogramComesBackToThePool) {
  const LargeFixture fx = large_fixture();
  const std::vector<std::uint32_t> rows = all_rows(fx.m.rows);
  struct Case {
    std::string name;
    config::GrowPolicy policy;
    std::uint64_t max_depth, max_leaves;
    GrowthLoop loop;
  };
  const std::vector<Case> cases = {{"depth-wise, depth 6", config::GrowPolicy::Depthwise, 6, 0, grow_depthwise},
                                   {"loss-guided, 16 leaves", config::GrowPolicy::Lossguide, 0, 16, grow_lossguide},
                                   {"loss-guided, 255 leaves", config::GrowPolicy::Lossguide, 0, 255, grow_lossguide}};
  for (const Case& c : cases) {
    auto p = params_of({.max_depth = c.max_depth, .min_child_weight = 0.0});
    p.grow_policy = c.policy;
    p.max_leaves = c.max_leaves;
    HistogramPool hists;
    HistogramTreeBuilder builder(training::builder_settings(p), std::nullopt, tree::hist::kCpuBackend, 11, &hists);
    ColumnSampler sampler(static_cast<std::uint32_t>(fx.index.n_features), std::nullopt, 7, 1.0, 1.0, 1.0);
    for (int tree = 0; tree < 3; ++tree) {
      pool::testing::on_threads(8, [&] { return builder.build_inner(fx.index, fx.g, rows, sampler, false, c.loop); });
      EXPECT_GT(hists.made(), 0u) << c.name;
      EXPECT_EQ(hists.size(), hists.made()) << c.name << ", tree " << tree;
    }
  }
}

}  // namespace
}  // namespace kelvara::tree::builder::histogram
