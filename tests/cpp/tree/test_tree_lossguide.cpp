// Loss-guided growth against a brute-force best-first grower: every node's
// split found by summing its rows, candidates kept in a heap written out from
// its rules (equal gains are common with integer gradients, and the pop order
// numbers the nodes).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "hist_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "training/builder_settings.hpp"
#include "tree/builder/histogram/builder.hpp"
#include "tree/builder/histogram/heap.hpp"
#include "tree/builder/split.hpp"
#include "tree_fixtures.hpp"

namespace kelvara::tree::builder::histogram {
namespace {

using namespace kelvara::tree::testing;

struct Shape {
  std::uint64_t max_leaves = 0;
  std::uint64_t max_depth = 0;
  double min_child_weight = 1.0;
  double gamma = 0.0;
  double bynode = 1.0;
  std::vector<config::Monotone> monotone = {};
};

config::TrainingParams params_of(const Shape& s) {
  config::TrainingParams p;
  p.grow_policy = config::GrowPolicy::Lossguide;
  p.max_leaves = s.max_leaves;
  p.max_depth = s.max_depth;
  p.min_child_weight = s.min_child_weight;
  p.gamma = s.gamma;
  p.monotone_constraints = s.monotone;
  return p;
}

ColumnSampler sampler_of(const GHistIndex& index, const Shape& s, std::uint64_t seed) {
  return ColumnSampler(static_cast<std::uint32_t>(index.n_features), std::nullopt, seed, 1.0, 1.0, s.bynode);
}

std::pair<RegTree, std::vector<LeafRows>> grow(const Shape& s, const GHistIndex& index, std::span<const GradPair> g,
                                               std::span<const std::uint32_t> rows, std::uint64_t seed,
                                               bool leaf_rows = false) {
  ColumnSampler sampler = sampler_of(index, s, seed);
  return grow_binned(training::builder_settings(params_of(s)), index, g, rows, sampler, leaf_rows);
}

// The heap of the rules: push moves an entry up past parents of strictly
// smaller key; pop sinks the last entry from the root along the larger child
// (the right one on a tie) to the bottom, then lets it rise.
template <class T, class Key>
struct RuleHeap {
  std::vector<T> a;
  Key key;

  static std::int64_t total(double x) {
    std::int64_t i = std::bit_cast<std::int64_t>(x);
    return i < 0 ? i ^ std::int64_t{0x7FFFFFFFFFFFFFFF} : i;
  }
  bool less(std::size_t i, std::size_t j) const { return total(key(a[i])) < total(key(a[j])); }
  void rise(std::size_t i) {
    while (i > 0 && less((i - 1) / 2, i)) {
      std::swap(a[i], a[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
  }
  void push(T x) {
    a.push_back(std::move(x));
    rise(a.size() - 1);
  }
  T pop() {
    T last = std::move(a.back());
    a.pop_back();
    if (a.empty()) return last;
    std::swap(last, a[0]);
    std::size_t i = 0;
    for (;;) {
      const std::size_t l = 2 * i + 1, r = l + 1;
      if (l >= a.size()) break;
      const std::size_t c = r < a.size() && !less(r, l) ? r : l;
      std::swap(a[i], a[c]);
      i = c;
    }
    rise(i);
    return last;
  }
};

// Pushes and pops with few distinct gains (signed zeros, infinities and NaNs
// among them): the heap gives every element in the order the rules give.
TEST(LossguideGrowth, CandidateHeapFollowsItsRules) {
  using Item = std::pair<int, double>;
  struct ItemGain {
    double operator()(const Item& x) const { return x.second; }
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<double> gains = {1.0, 1.0, 2.0, 0.0, -0.0, -inf, inf, nan, -nan, 2.0, 3.0};
  std::mt19937 gen(17);
  for (int trial = 0; trial < 200; ++trial) {
    GainHeap<Item, ItemGain> heap;
    RuleHeap<Item, double (*)(const Item&)> rules{{}, [](const Item& x) { return x.second; }};
    std::vector<int> got, want;
    for (int step = 0, id = 0; step < 60; ++step) {
      if (heap.empty() || gen() % 3 != 0) {
        const Item x{id++, gains[gen() % gains.size()]};
        heap.push(x);
        rules.push(x);
      } else {
        got.push_back(heap.pop().first);
        want.push_back(rules.pop().first);
      }
      ASSERT_EQ(heap.size(), rules.a.size());
      for (std::size_t i = 0; i < heap.size(); ++i) ASSERT_EQ(heap.items()[i].first, rules.a[i].first);
    }
    EXPECT_EQ(got, want) << "trial " << trial;
  }
  // The total order: -NaN < -inf < -0 < +0 < +inf < +NaN.
  const std::vector<double> ascending = {-nan, -inf, -1.0, -0.0, 0.0, 1.0, inf, nan};
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << i;
  }
}

// Best-first growth from first principles.
RegTree reference_tree(const Shape& setup, const GHistIndex& index, std::span<const GradPair> g,
                       std::span<const std::uint32_t> rows, std::uint64_t seed) {
  const BuilderSettings cfg = training::builder_settings(params_of(setup));
  const WeightParams& w = cfg.weights;
  ColumnSampler sampler = sampler_of(index, setup, seed);
  struct Open {
    std::vector<std::uint32_t> rows;
    std::size_t node;
    std::uint64_t depth;
    Bounds bounds;
    ExhaustiveSplit best;
  };
  const auto search = [&](std::vector<std::uint32_t> r, std::size_t node, std::uint64_t depth, Bounds b,
                          const FeatureSet& features) {
    const std::vector<std::uint32_t> f(features.begin(), features.end());
    ExhaustiveSplit best = exhaustive_split(cfg, index, g, r, b, f);
    return Open{std::move(r), node, depth, b, best};
  };
  const GradStats root = sum_rows(g, rows);
  RegTree tree = RegTree::single_leaf(0.0f, static_cast<float>(root.sum_hess));
  std::vector<GradStats> stats{root};
  std::vector<Bounds> bounds{Bounds{}};
  RuleHeap<Open, double (*)(const Open&)> heap{{}, [](const Open& o) { return static_cast<double>(o.best.gain); }};
  heap.push(search({rows.begin(), rows.end()}, 0, 0, Bounds{}, sampler.sample(0)));
  std::uint64_t leaves = 1;
  while (!heap.a.empty()) {
    Open o = heap.pop();
    if (setup.max_leaves != 0 && leaves == setup.max_leaves) break;
    const ExhaustiveSplit& s = o.best;
    const bool take = (setup.max_depth == 0 || o.depth < setup.max_depth) && s.gain > 1e-6 && s.gain >= setup.gamma &&
                      s.left.sum_hess >= w.min_child_weight && s.right.sum_hess >= w.min_child_weight;
    if (!take) continue;
    const auto [cl, cr] =
        tree.expand(o.node, NodeSplit::numeric(s.feature, false, index.cuts.cut_values[s.bin]), s.score.left_weight,
                    static_cast<float>(s.left.sum_hess), s.score.right_weight, static_cast<float>(s.right.sum_hess));
    tree.nodes[o.node].split_gain = s.gain;
    const auto [bl, br] =
        child_bounds(o.bounds, s.score.left_weight, s.score.right_weight, cfg.monotone_of(s.feature), false);
    stats.push_back(s.left), stats.push_back(s.right), bounds.push_back(bl), bounds.push_back(br);
    std::vector<std::uint32_t> lr, rr;
    for (const std::uint32_t r : o.rows) (bin_of(index, r, s.feature) <= s.bin ? lr : rr).push_back(r);
    const FeatureSet lf = sampler.sample(static_cast<std::uint32_t>(o.depth + 1));
    const FeatureSet rf = sampler.sample(static_cast<std::uint32_t>(o.depth + 1));
    heap.push(search(std::move(lr), cl, o.depth + 1, bl, lf));
    heap.push(search(std::move(rr), cr, o.depth + 1, br, rf));
    ++leaves;
  }
  finalize_leaf_values(tree.nodes, stats, bounds, w);
  return tree;
}

std::size_t leaf_count(const RegTree& t) {
  std::size_t n = 0;
  for (const Node& node : t.nodes) n += node.is_leaf() ? 1 : 0;
  return n;
}

// Integer data and gradients (exact sums, many equal gains), several settings
// and seeds; the speculative path (eight workers, every node's features the
// tree's) and the one-at-a-time path (one worker, or sampled node features)
// both grow the reference's tree.
TEST(LossguideGrowth, MatchesBruteForceBestFirstReference) {
  using M = config::Monotone;
  const std::vector<std::pair<std::string, Shape>> cases = {
      {"8 leaves", {.max_leaves = 8}},
      {"one leaf", {.max_leaves = 1}},
      {"two leaves", {.max_leaves = 2}},
      {"depth 3, no leaf limit", {.max_depth = 3}},
      {"both limits and gamma", {.max_leaves = 12, .max_depth = 4, .gamma = 6.0}},
      {"heavy children", {.max_leaves = 30, .min_child_weight = 40.0}},
      {"monotone", {.max_leaves = 16, .monotone = {M::Decreasing, M::Increasing}}},
      {"sampled node features", {.max_leaves = 10, .bynode = 0.6}},
  };
  for (const std::uint32_t seed : {3u, 4u, 5u, 6u}) {
    const data::Matrix m = small_ints(400, 4, 0.0, seed);
    const GHistIndex index = index_of(m);
    auto g = signal_grads(m, seed + 10);
    if (seed == 6) {
      // Gradients of +-1 on a checkerboard of two features: many candidates
      // share their gain exactly, so the heap's tie rules decide the order.
      for (std::uint64_t r = 0; r < m.rows; ++r) {
        const int a = static_cast<int>(m.dense[r * 4]) / 5, b = static_cast<int>(m.dense[r * 4 + 1]) / 5;
        g[r] = {(a + b) % 2 == 0 ? 1.0f : -1.0f, 1.0f};
      }
    }
    const auto rows = scattered_rows(m.rows);
    for (const auto& [name, setup] : cases) {
      const std::string what = name + " seed " + std::to_string(seed);
      const RegTree want = reference_tree(setup, index, g, rows, seed);
      const RegTree one = pool::testing::on_threads(1, [&] { return grow(setup, index, g, rows, seed).first; });
      const RegTree eight = pool::testing::on_threads(8, [&] { return grow(setup, index, g, rows, seed).first; });
      expect_same_tree(one, want, what + " (1 thread)");
      expect_same_tree(eight, want, what + " (8 threads)");
      if (setup.max_leaves != 0) {
        EXPECT_LE(leaf_count(one), setup.max_leaves) << what;
      }
      if (setup.max_depth != 0) {
        EXPECT_LE(max_depth_of(one), setup.max_depth) << what;
      }
    }
  }
}

TEST(LossguideGrowth, LeafBudgetEdges) {
  const data::Matrix m = small_ints(400, 3, 0.0, 7);
  const GHistIndex index = index_of(m);
  const auto g = signal_grads(m, 8);
  const auto rows = all_rows(m.rows);
  // One leaf: the root is recorded at once.
  const auto [single, single_rows] = grow({.max_leaves = 1}, index, g, rows, 1, true);
  ASSERT_EQ(single.nodes.size(), 1u);
  ASSERT_EQ(single_rows.size(), 1u);
  EXPECT_EQ(single_rows[0].rows.size(), rows.size());
  // Two leaves: exactly one expansion, both children leaves with their rows.
  const auto [stump, stump_rows] = grow({.max_leaves = 2}, index, g, rows, 1, true);
  ASSERT_EQ(stump.nodes.size(), 3u);
  expect_leaf_rows(stump, stump_rows, m, rows, "two leaves");
  // No leaf limit and depth 3: the tree ends at depth 3, complete where the data allow.
  const RegTree deep = grow({.max_depth = 3}, index, g, rows, 1).first;
  EXPECT_EQ(max_depth_of(deep), 3u);
  EXPECT_GT(leaf_count(deep), 4u);
}

// Two candidates of equal gain: the heap pops the root's left child first, so it
// is expanded first and its children are numbered 3 and 4.
TEST(LossguideGrowth, EqualGainsFollowTheHeapsPopOrder) {
  // Feature 0 halves the rows; feature 1 splits each half the same way, with
  // gradients mirrored between the halves, so both children's best gains agree.
  const std::uint64_t n = 64;
  std::vector<float> x(n * 2);
  std::vector<GradPair> g(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    const bool upper = r >= n / 2, odd = r % 2 == 1;
    x[r * 2] = upper ? 1.0f : 0.0f;
    x[r * 2 + 1] = odd ? 1.0f : 0.0f;
    g[r] = {(upper ? 10.0f : -10.0f) + (odd == upper ? 3.0f : -3.0f), 1.0f};
  }
  const data::Matrix m = data::dense_matrix(n, 2, std::move(x));
  const GHistIndex index = index_of(m);
  const auto [tree, leaves] = grow({.max_leaves = 3}, index, g, all_rows(n), 1, true);
  ASSERT_EQ(tree.nodes.size(), 5u);
  EXPECT_FALSE(tree.nodes[1].is_leaf());
  EXPECT_EQ(tree.nodes[1].left, 3);
  EXPECT_EQ(tree.nodes[1].right, 4);
  EXPECT_TRUE(tree.nodes[2].is_leaf());
  EXPECT_EQ(tree.nodes[3].split_gain, 0.0f);
  // The other candidate had the same gain: growing one leaf more splits it.
  const RegTree four = grow({.max_leaves = 4}, index, g, all_rows(n), 1).first;
  ASSERT_EQ(four.nodes.size(), 7u);
  EXPECT_EQ(four.nodes[1].split_gain, four.nodes[2].split_gain);
  EXPECT_EQ(four.nodes[2].left, 5);
}

// Every parallel path (partitions, histograms, paired child searches,
// speculative batches); missing cells and a categorical feature.
TEST(LossguideGrowth, SameTreeAndLeafRowsOnOneAndEightThreads) {
  const LargeFixture fx = large_fixture();
  const data::Matrix& m = fx.m;
  const GHistIndex& index = fx.index;
  const auto& g = fx.g;
  const auto& rows = fx.rows;
  for (const auto& [name, setup] : std::vector<std::pair<std::string, Shape>>{
           {"speculative", {.max_leaves = 40, .min_child_weight = 0.0}},
           {"sampled node features", {.max_leaves = 40, .max_depth = 7, .bynode = 0.8}}}) {
    const auto one = pool::testing::on_threads(1, [&] { return grow(setup, index, g, rows, 9, true); });
    const auto eight = pool::testing::on_threads(8, [&] { return grow(setup, index, g, rows, 9, true); });
    expect_same_growth(one, eight, name);
    EXPECT_EQ(leaf_count(one.first), 40u) << name;
    expect_leaf_rows(one.first, one.second, m, rows, name);
  }
}

}  // namespace
}  // namespace kelvara::tree::builder::histogram
