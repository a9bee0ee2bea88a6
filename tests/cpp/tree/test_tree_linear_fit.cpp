// Linear leaves: the fitted models against a dense least-squares solve, the
// rows a fit leaves out, the fits that fail, and the driver's assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "data/dmatrix.hpp"
#include "thread_fixtures.hpp"
#include "tree/linear_fit.hpp"

namespace kelvara::tree::linear_fit {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

data::DMatrix matrix(std::vector<float> values, std::uint64_t rows, std::uint64_t cols,
                     std::vector<std::uint8_t> types = {}) {
  auto m = data::DMatrix::from_dense_vec(std::move(values), rows, cols);
  EXPECT_TRUE(m);
  if (types.empty()) return *std::move(m);
  auto typed = std::move(*m).with_feature_types(types);
  EXPECT_TRUE(typed);
  return *std::move(typed);
}

std::vector<std::uint32_t> iota(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// The Newton step as a weighted ridge least-squares problem: rows sqrt(h) z
// with targets -g / sqrt(h), plus sqrt(lambda) on each feature coefficient,
// solved by Householder QR in long double.
std::vector<long double> least_squares(const data::DMatrix& d, std::span<const std::uint32_t> features,
                                       std::span<const std::uint32_t> rows, std::span<const GradPair> g,
                                       double lambda) {
  const std::size_t k = features.size(), dim = k + 1;
  std::vector<std::vector<long double>> a;
  std::vector<long double> y;
  for (const std::uint32_t r : rows) {
    std::vector<long double> z(dim, 1.0L);
    bool present = true;
    for (std::size_t j = 0; j < k; ++j) {
      const auto x = d.get(r, features[j]);
      if (!x)
        present = false;
      else
        z[j] = *x;
    }
    if (!present) continue;
    const long double s = std::sqrt(static_cast<long double>(g[r].hess));
    for (auto& v : z) v *= s;
    a.push_back(z);
    y.push_back(-static_cast<long double>(g[r].grad) / s);
  }
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<long double> row(dim, 0.0L);
    row[j] = std::sqrt(static_cast<long double>(lambda));
    a.push_back(row);
    y.push_back(0.0L);
  }
  const std::size_t m = a.size();
  for (std::size_t c = 0; c < dim; ++c) {
    long double norm = 0.0L;
    for (std::size_t i = c; i < m; ++i) norm += a[i][c] * a[i][c];
    norm = std::sqrt(norm);
    const long double alpha = a[c][c] > 0 ? -norm : norm;
    std::vector<long double> v(m, 0.0L);
    for (std::size_t i = c; i < m; ++i) v[i] = a[i][c];
    v[c] -= alpha;
    long double vv = 0.0L;
    for (std::size_t i = c; i < m; ++i) vv += v[i] * v[i];
    if (vv == 0.0L) continue;
    for (std::size_t j = c; j < dim; ++j) {
      long double dot = 0.0L;
      for (std::size_t i = c; i < m; ++i) dot += v[i] * a[i][j];
      for (std::size_t i = c; i < m; ++i) a[i][j] -= 2.0L * dot / vv * v[i];
    }
    long double dot = 0.0L;
    for (std::size_t i = c; i < m; ++i) dot += v[i] * y[i];
    for (std::size_t i = c; i < m; ++i) y[i] -= 2.0L * dot / vv * v[i];
  }
  std::vector<long double> w(dim);
  for (std::size_t i = dim; i-- > 0;) {
    long double s = y[i];
    for (std::size_t j = i + 1; j < dim; ++j) s -= a[i][j] * w[j];
    w[i] = s / a[i][i];
  }
  return w;
}

TEST(LinearLeafFit, MatchesDenseLeastSquares) {
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> unit(0.1f, 2.0f);
  for (const std::size_t k : {0u, 1u, 2u, 4u}) {
    for (const double lambda : {0.0, 0.5, 10.0}) {
      const std::uint64_t rows = 40, cols = 5;
      std::vector<float> x(rows * cols);
      for (auto& v : x) v = normal(gen);
      const data::DMatrix d = matrix(x, rows, cols);
      std::vector<GradPair> g(rows);
      for (auto& p : g) p = {normal(gen), unit(gen)};
      std::vector<std::uint32_t> features;
      for (std::uint32_t f = 0; f < k; ++f) features.push_back(f + 1);  // ascending, as the path gives them
      const auto fit = fit_leaf(features, iota(rows), d, g, lambda);
      ASSERT_TRUE(fit) << k << " " << lambda;
      const auto want = least_squares(d, features, iota(rows), g, lambda);
      ASSERT_EQ(fit->terms.size(), k);
      for (std::size_t j = 0; j < k; ++j) {
        EXPECT_EQ(fit->terms[j].first, features[j]);
        EXPECT_NEAR(fit->terms[j].second, static_cast<double>(want[j]),
                    1e-12 * (1.0 + std::fabs(static_cast<double>(want[j]))));
      }
      EXPECT_NEAR(fit->intercept, static_cast<double>(want[k]),
                  1e-12 * (1.0 + std::fabs(static_cast<double>(want[k]))));
    }
  }
}

// Without path features the fit is the intercept -G/H over the rows, with no
// ridge on it; with no hessian the system is singular.
TEST(LinearLeafFit, InterceptAloneAndSingularSystems) {
  const data::DMatrix d = matrix({1, 2, 3, 4, 5, 6, 7, 8}, 4, 2);
  const std::vector<GradPair> g = {{0.3f, 0.7f}, {-1.1f, 0.2f}, {0.9f, 1.3f}, {2.0f, 0.5f}};
  const auto fit = fit_leaf({}, iota(4), d, g, 100.0);
  ASSERT_TRUE(fit);
  double G = 0, H = 0;
  for (const auto& p : g) G += p.grad, H += p.hess;
  EXPECT_EQ(fit->intercept, -G / H);
  EXPECT_TRUE(fit->terms.empty());
  const std::vector<GradPair> flat(4, GradPair{1.0f, 0.0f});
  EXPECT_FALSE(fit_leaf({}, iota(4), d, flat, 1.0));
  // Two path features with equal columns and no ridge: singular.
  const data::DMatrix twin = matrix({1, 1, 2, 2, 3, 3, 5, 5}, 4, 2);
  EXPECT_FALSE(fit_leaf(std::vector<std::uint32_t>{0, 1}, iota(4), twin, g, 0.0));
  EXPECT_TRUE(fit_leaf(std::vector<std::uint32_t>{0, 1}, iota(4), twin, g, 1.0));
}

// k path features need k + 1 usable rows; rows missing a path feature are not
// used at all.
TEST(LinearLeafFit, RowsMissingAPathFeatureAreLeftOut) {
  const std::vector<float> x = {1, 10, 2, kNaN, 3, 30, 4, 40, 5, kNaN, 6, 60};
  const data::DMatrix d = matrix(x, 6, 2);
  const std::vector<GradPair> g = {{1, 1}, {2, 1}, {-1, 2}, {0.5f, 1}, {3, 1}, {-2, 3}};
  const std::vector<std::uint32_t> both = {0, 1};
  // Rows 1 and 4 miss feature 1: the fit is that of the other four rows.
  const auto all = fit_leaf(both, iota(6), d, g, 0.1);
  const auto kept = fit_leaf(both, std::vector<std::uint32_t>{0, 2, 3, 5}, d, g, 0.1);
  ASSERT_TRUE(all && kept);
  EXPECT_EQ(all->intercept, kept->intercept);
  EXPECT_EQ(all->terms, kept->terms);
  // Exactly k usable rows (k = 2) fail; k + 1 succeed.
  EXPECT_FALSE(fit_leaf(both, std::vector<std::uint32_t>{0, 1, 2, 4}, d, g, 0.1));
  EXPECT_TRUE(fit_leaf(both, std::vector<std::uint32_t>{0, 2, 3}, d, g, 0.1));
  // A feature beyond the matrix's columns is missing in every row.
  EXPECT_FALSE(fit_leaf(std::vector<std::uint32_t>{7}, iota(6), d, g, 0.1));
}

// A coefficient at or below 1e-35 (f32) is dropped; the intercept stays,
// however small.
TEST(LinearLeafFit, TinyCoefficientsAreDropped) {
  // g = -h (c + b x) with c = 1e-40: the step recovers b and c.
  const auto slope = [](double b) {
    std::vector<float> x;
    std::vector<GradPair> g;
    for (int i = 0; i < 6; ++i) {
      x.push_back(static_cast<float>(i - 2));
      g.push_back({static_cast<float>(-(1e-40 + b * (i - 2))), 1.0f});
    }
    const data::DMatrix d = matrix(x, 6, 1);
    return fit_leaf(std::vector<std::uint32_t>{0}, iota(6), d, g, 0.0);
  };
  const auto tiny = slope(1e-40), kept = slope(1e-34);
  ASSERT_TRUE(tiny && kept);
  EXPECT_TRUE(tiny->terms.empty());
  EXPECT_NEAR(tiny->intercept, 1e-40, 1e-44);
  ASSERT_EQ(kept->terms.size(), 1u);
  EXPECT_NEAR(kept->terms[0].second, 1e-34, 1e-39);
}

// Root on feature 0, left child on categorical feature 2, right child on
// feature 1 and again on feature 0, one split on feature 3, which the data
// flag categorical.
RegTree path_tree() {
  RegTree t = RegTree::single_leaf(0.5f, 10.0f);
  t.expand(0, NodeSplit::numeric(0, true, 0.0f), -1.0f, 5.0f, 1.0f, 5.0f);  // 1, 2
  const std::vector<std::uint32_t> cats = {1, 3};
  t.expand(1, NodeSplit::categorical(2, false, cats), -2.0f, 2.0f, -0.5f, 3.0f);  // 3, 4
  t.expand(2, NodeSplit::numeric(1, false, 1.0f), 0.25f, 2.0f, 2.0f, 3.0f);      // 5, 6
  t.expand(6, NodeSplit::numeric(0, true, 2.0f), 1.5f, 1.0f, 2.5f, 2.0f);        // 7, 8
  t.expand(5, NodeSplit::numeric(3, true, 0.5f), 0.1f, 1.0f, 0.3f, 1.0f);        // 9, 10
  return t;
}

TEST(LinearLeafFit, PathFeatures) {
  const RegTree t = path_tree();
  const std::vector<std::uint8_t> types = {0, 0, 1, 1};
  const auto paths = path_features(t.nodes, types);
  ASSERT_EQ(paths.size(), t.nodes.size());
  for (const std::size_t internal : {0u, 1u, 2u, 5u, 6u}) EXPECT_TRUE(paths[internal].empty()) << internal;
  EXPECT_EQ(paths[3], (std::vector<std::uint32_t>{0}));      // categorical split left out
  EXPECT_EQ(paths[4], (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(paths[7], (std::vector<std::uint32_t>{0, 1}));   // feature 0 twice: one term
  EXPECT_EQ(paths[8], (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(paths[9], (std::vector<std::uint32_t>{0, 1}));   // feature 3 is flagged categorical
  // Flags shorter than the features: the rest count as numeric.
  EXPECT_EQ(path_features(t.nodes, std::vector<std::uint8_t>{0})[9], (std::vector<std::uint32_t>{0, 1, 3}));
}

// The driver: leaf rows or routed rows give the same leaves, internal nodes get
// intercept 0 and no terms, a failed fit keeps the leaf's value, and the
// result does not depend on the thread count.
TEST(LinearLeafFit, FitLinearLeavesAssemblesEveryNode) {
  const std::uint64_t rows = 20000, cols = 4;
  std::mt19937 gen(5);
  std::normal_distribution<float> normal;
  std::vector<float> x(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    x[r * cols] = normal(gen);
    x[r * cols + 1] = normal(gen);
    x[r * cols + 2] = static_cast<float>(gen() % 4);
    x[r * cols + 3] = r % 11 == 0 ? kNaN : normal(gen);
  }
  const data::DMatrix d = matrix(x, rows, cols, {0, 0, 1, 0});
  std::vector<GradPair> g(rows);
  for (std::uint64_t r = 0; r < rows; ++r) g[r] = {normal(gen) + x[r * cols], 0.5f + 0.1f * static_cast<float>(r % 7)};
  RegTree t = path_tree();
  // Node 10 is reached by no row of the row set: its fit fails.
  std::vector<std::uint32_t> set;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::size_t leaf = t.walk([&](std::uint32_t f) { return d.get(r, f); });
    if (leaf != 10) set.push_back(r);
  }
  const auto fitted = [&](std::size_t threads, bool with_leaf_rows) {
    RegTree copy = t;
    std::vector<LeafRows> leaves(copy.nodes.size());
    for (std::size_t n = 0; n < leaves.size(); ++n) leaves[n].node = static_cast<std::uint32_t>(n);
    for (const std::uint32_t r : set) leaves[copy.walk([&](std::uint32_t f) { return d.get(r, f); })].rows.push_back(r);
    std::erase_if(leaves, [&](const LeafRows& l) { return !copy.nodes[l.node].is_leaf(); });
    std::optional<std::span<const LeafRows>> given;
    if (with_leaf_rows) given = std::span<const LeafRows>(leaves);
    pool::testing::on_threads(threads, [&] {
      fit_linear_leaves(copy, d, g, 0.5, given, set);
      return 0;
    });
    return *copy.linear;
  };
  const LinearLeaves lin = fitted(1, false);
  for (const auto& other : {fitted(8, false), fitted(1, true), fitted(8, true)}) {
    EXPECT_EQ(other.offsets, lin.offsets);
    EXPECT_EQ(other.intercepts, lin.intercepts);
    EXPECT_EQ(other.features, lin.features);
    EXPECT_EQ(other.coeffs, lin.coeffs);
  }
  ASSERT_EQ(lin.offsets.size(), t.nodes.size() + 1);
  EXPECT_EQ(lin.offsets[0], 0u);
  for (std::size_t n = 0; n < t.nodes.size(); ++n) {
    if (!t.nodes[n].is_leaf()) {
      EXPECT_EQ(lin.intercepts[n], 0.0) << n;
      EXPECT_EQ(lin.offsets[n + 1], lin.offsets[n]) << n;
    }
  }
  EXPECT_EQ(lin.intercepts[10], static_cast<double>(t.nodes[10].leaf_value));
  EXPECT_EQ(lin.offsets[11], lin.offsets[10]);
  // Leaf 7's model is its rows' fit over features 0 and 1.
  std::vector<std::uint32_t> at7;
  for (const std::uint32_t r : set) {
    if (t.walk([&](std::uint32_t f) { return d.get(r, f); }) == 7) at7.push_back(r);
  }
  const auto fit7 = fit_leaf(std::vector<std::uint32_t>{0, 1}, at7, d, g, 0.5);
  ASSERT_TRUE(fit7);
  EXPECT_EQ(lin.intercepts[7], fit7->intercept);
  ASSERT_EQ(lin.offsets[8] - lin.offsets[7], 2u);
  EXPECT_EQ(lin.coeffs[lin.offsets[7]], fit7->terms[0].second);
  // A single-leaf tree gets none.
  RegTree leaf = RegTree::single_leaf(1.0f, 1.0f);
  fit_linear_leaves(leaf, d, g, 0.5, std::nullopt, set);
  EXPECT_FALSE(leaf.linear);
}

}  // namespace
}  // namespace kelvara::tree::linear_fit
