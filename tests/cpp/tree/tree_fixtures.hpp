// Small binned data, exact gradients and tree comparisons shared by the tests
// of the tree builders and their brute-force references.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "data/data_fixtures.hpp"
#include "gradient/grad_pair.hpp"
#include "hist_fixtures.hpp"
#include "tree/builder/grower.hpp"
#include "tree/builder/leaves.hpp"
#include "tree/builder/split.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree::testing {

// Integer values 0..9 per feature (one bin each), NaN with probability `missing`.
inline data::Matrix small_ints(std::uint64_t rows, std::uint64_t cols, double missing, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit;
  std::vector<float> v(rows * cols);
  for (auto& x : v) x = unit(gen) < missing ? data::kNaN : static_cast<float>(gen() % 10);
  return data::dense_matrix(rows, cols, std::move(v));
}

// Integer pairs with a signal in features 0 and 1: every sum is exact, so any
// summation order agrees and a reference can sum rows directly.
inline std::vector<GradPair> signal_grads(const data::Matrix& m, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<GradPair> g(m.rows);
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    const float a = m.dense[r * m.cols], b = m.dense[r * m.cols + 1];
    const int signal = (a > 5 ? 4 : -3) + (b < 3 ? 3 : 0);
    g[r] = {static_cast<float>(signal + static_cast<int>(gen() % 7) - 3), static_cast<float>(gen() % 3 + 1)};
  }
  return g;
}

inline std::uint32_t bin_of(const GHistIndex& index, std::uint32_t r, std::uint32_t f) {
  for (std::uint64_t k = index.row_ptr[r]; k < index.row_ptr[r + 1]; ++k) {
    if (index.index[k] >= index.cuts.cut_ptrs[f] && index.index[k] < index.cuts.cut_ptrs[f + 1]) return index.index[k];
  }
  ADD_FAILURE() << "reference data must have no missing cell";
  return 0;
}

// The best numeric split of a node by summing its rows for every threshold of
// every listed feature (ascending); the first of the highest gain wins. Cells
// must not be missing.
struct ExhaustiveSplit {
  float gain = 0.0f;  // 0: no usable split
  std::uint32_t feature = 0;
  std::uint32_t bin = 0;
  builder::SplitScore score;
  GradStats left;
  GradStats right;
};

inline ExhaustiveSplit exhaustive_split(const builder::BuilderSettings& cfg, const GHistIndex& index,
                                        std::span<const GradPair> g, std::span<const std::uint32_t> rows,
                                        const Bounds& bounds, std::span<const std::uint32_t> features) {
  const builder::WeightParams& w = cfg.weights;
  const GradStats sums = builder::sum_rows(g, rows);
  const float parent = sums.sum_hess > 0.0 ? builder::node_score(w, sums, bounds) : 0.0f;
  ExhaustiveSplit best;
  for (const std::uint32_t f : features) {
    for (std::uint32_t b = index.cuts.cut_ptrs[f]; b < index.cuts.cut_ptrs[f + 1]; ++b) {
      GradStats l;
      for (const std::uint32_t r : rows) {
        if (bin_of(index, r, f) <= b) l.add(g[r]);
      }
      const GradStats r = sums - l;
      const builder::SplitScore s = builder::SplitScorer{&w, bounds, parent, cfg.monotone_of(f)}.loss_chg(
          l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
      if (s.valid && !std::isinf(s.gain) && s.gain > best.gain) best = {s.gain, f, b, s, l, r};
    }
  }
  return best;
}

inline void expect_same_tree(const RegTree& a, const RegTree& b, const std::string& what) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size()) << what;
  EXPECT_EQ(a.categories, b.categories) << what;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const Node &x = a.nodes[i], &y = b.nodes[i];
    SCOPED_TRACE(what + " node " + std::to_string(i));
    EXPECT_EQ(x.left, y.left);
    EXPECT_EQ(x.right, y.right);
    EXPECT_EQ(x.split_feature, y.split_feature);
    EXPECT_EQ(x.split_cond, y.split_cond);
    EXPECT_EQ(x.default_left, y.default_left);
    EXPECT_EQ(x.is_categorical, y.is_categorical);
    EXPECT_EQ(x.leaf_value, y.leaf_value);
    EXPECT_EQ(x.sum_hess, y.sum_hess);
    EXPECT_EQ(x.split_gain, y.split_gain);
  }
}

inline std::size_t max_depth_of(const RegTree& t, std::size_t n = 0) {
  if (t.nodes[n].is_leaf()) return 0;
  return 1 + std::max(max_depth_of(t, t.nodes[n].left), max_depth_of(t, t.nodes[n].right));
}

// Leaf rows partition the subset, name the tree's leaves, and each row walks
// to its own leaf by its feature values.
inline void expect_leaf_rows(const RegTree& t, const std::vector<LeafRows>& leaves, const data::Matrix& m,
                             std::span<const std::uint32_t> rows, const std::string& what) {
  std::size_t n_leaves = 0;
  for (const Node& n : t.nodes) n_leaves += n.is_leaf() ? 1 : 0;
  EXPECT_EQ(leaves.size(), n_leaves) << what;
  std::vector<std::uint32_t> seen;
  for (const LeafRows& l : leaves) {
    ASSERT_LT(l.node, t.nodes.size()) << what;
    EXPECT_TRUE(t.nodes[l.node].is_leaf()) << what;
    for (const std::uint32_t r : l.rows) {
      seen.push_back(r);
      const auto x = std::span<const float>(m.dense).subspan(r * m.cols, m.cols);
      ASSERT_EQ(t.walk(DenseRow{x}), l.node) << what << " row " << r;
    }
  }
  std::vector<std::uint32_t> expect(rows.begin(), rows.end());
  std::ranges::sort(seen);
  std::ranges::sort(expect);
  EXPECT_EQ(seen, expect) << what;
}

// Large enough for every parallel path of the builders: 30000 rows of small
// integers, a tenth missing, feature 2 categorical; fractional gradients, so
// that any change of summation order would show; a scattered row subset.
struct LargeFixture {
  data::Matrix m;
  GHistIndex index;
  std::vector<GradPair> g;
  std::vector<std::uint32_t> rows;
};

inline LargeFixture large_fixture() {
  LargeFixture fx;
  fx.m = small_ints(30000, 5, 0.1, 21);
  fx.m.types = {0, 0, 1, 0, 0};
  fx.index = index_of(fx.m);
  fx.g.resize(fx.m.rows);
  for (std::uint64_t r = 0; r < fx.m.rows; ++r) {
    fx.g[r] = {0.37f * static_cast<float>(static_cast<int>((r * 7919) % 13) - 6) +
                   (fx.m.dense[r * 5 + 2] == 3.0f ? 2.5f : 0.0f) + (fx.m.dense[r * 5] > 4.0f ? 1.1f : -0.3f),
               0.1f + 0.113f * static_cast<float>((r * 31) % 17)};
  }
  fx.rows = scattered_rows(fx.m.rows);
  return fx;
}

// The same tree and the same leaf rows, in the same order.
inline void expect_same_growth(const std::pair<RegTree, std::vector<LeafRows>>& a,
                               const std::pair<RegTree, std::vector<LeafRows>>& b, const std::string& what) {
  expect_same_tree(a.first, b.first, what);
  ASSERT_EQ(a.second.size(), b.second.size()) << what;
  for (std::size_t i = 0; i < a.second.size(); ++i) {
    EXPECT_EQ(a.second[i].node, b.second[i].node) << what;
    EXPECT_EQ(a.second[i].rows, b.second[i].rows) << what;
  }
}

// One tree grown through the front door on a bin index with the builder the
// settings' policy picks.
inline std::pair<RegTree, std::vector<LeafRows>> grow_binned(const builder::BuilderSettings& settings,
                                                             const data::GHistIndex& index, std::span<const GradPair> g,
                                                             std::span<const std::uint32_t> rows,
                                                             ColumnSampler& sampler, bool leaf_rows,
                                                             std::uint64_t seed = 0) {
  const auto grower = builder::make_grower(builder::DataKind::Hist, builder::LeafOutputs::Scalar, settings);
  builder::GrownTree grown = grower->grow(builder::DataView{.index = &index},
                                          builder::TreeRequest{.gradients = builder::TreeGradients::scalar(g),
                                                               .rows = rows,
                                                               .sampler = &sampler,
                                                               .seed = seed,
                                                               .want_leaf_rows = leaf_rows});
  return {std::move(grown.tree), std::move(grown.leaf_rows)};
}

}  // namespace kelvara::tree::testing
