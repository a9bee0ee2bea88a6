// The joint fit of a Boulevard EBM round: the leaf sums, the ridge
// coefficients against plain elimination, the projection at lambda 0 when
// two trees are the same, centred trees, and independence of the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ebm/round_ridge.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::ebm {
namespace {

// A round of trees with `leaves` leaves each over `n` random rows, and a
// residual per row.
struct Round {
  std::vector<std::uint32_t> leaves;
  std::vector<std::size_t> offsets{0};
  std::vector<double> residuals;

  RoundRows rows() const { return RoundRows{leaves, offsets}; }
};

Round random_round(std::size_t n, const std::vector<std::size_t>& tree_leaves, std::uint64_t seed) {
  Round r;
  for (const std::size_t l : tree_leaves) r.offsets.push_back(r.offsets.back() + l);
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  r.leaves.resize(n * tree_leaves.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < tree_leaves.size(); ++k) {
      r.leaves[i * tree_leaves.size() + k] = static_cast<std::uint32_t>(r.offsets[k] + gen() % tree_leaves[k]);
    }
    r.residuals.push_back(normal(gen));
  }
  return r;
}

// The round output per row: the sum of its leaves' values.
std::vector<double> fitted(const Round& r, std::span<const float> values) {
  const std::size_t t = r.offsets.size() - 1, n = r.residuals.size();
  std::vector<double> out(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < t; ++k) out[i] += values[r.leaves[i * t + k]];
  }
  return out;
}

TEST(RoundRidge, CoefficientsSolveTheCentredRidgeSystem) {
  const Round r = random_round(500, {3, 4, 2}, 1);
  const std::size_t n = 500, d = 9, t = 3;
  const double lambda = 2.5;
  const LeafSums sums = *leaf_sums(r.rows(), r.residuals);
  // L, centred, and [L^T L + lambda I | L^T e] by plain elimination.
  std::vector<double> l(n * d, 0.0), share(d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < t; ++k) l[i * d + r.leaves[i * t + k]] = 1.0;
  }
  for (std::size_t i = 0; i < n * d; ++i) share[i % d] += l[i] / static_cast<double>(n);
  for (std::size_t i = 0; i < n * d; ++i) l[i] -= share[i % d];
  std::vector<double> a(d * (d + 1), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t u = 0; u < d; ++u) {
      for (std::size_t v = 0; v < d; ++v) a[u * (d + 1) + v] += l[i * d + u] * l[i * d + v];
      a[u * (d + 1) + d] += l[i * d + u] * r.residuals[i];
    }
  }
  for (std::size_t u = 0; u < d; ++u) a[u * (d + 1) + u] += lambda;
  for (std::size_t c = 0; c < d; ++c) {
    for (std::size_t row = 0; row < d; ++row) {
      if (row == c) continue;
      const double f = a[row * (d + 1) + c] / a[c * (d + 1) + c];
      for (std::size_t j = c; j <= d; ++j) a[row * (d + 1) + j] -= f * a[c * (d + 1) + j];
    }
  }
  const RoundRidge ridge = *RoundRidge::make(sums, n, lambda);
  const std::vector<double> beta = ridge.coefficients(sums);
  for (std::size_t u = 0; u < d; ++u) {
    const double want = a[u * (d + 1) + d] / a[u * (d + 1) + u];
    EXPECT_NEAR(beta[u], want, 1e-12 * (1.0 + std::fabs(want))) << u;
  }
  // H^-1 applied to the centred sums gives the same coefficients.
  const std::vector<double> inv = *ridge.inverse();
  for (std::size_t u = 0; u < d; ++u) {
    double b = 0.0;
    for (std::size_t v = 0; v < d; ++v) b += inv[u * d + v] * (sums.residuals[v] - sums.counts[v] * sums.total / n);
    EXPECT_NEAR(b, beta[u], 1e-12 * (1.0 + std::fabs(beta[u])));
  }
  // Every tree has mean zero over the rows once its values are centred.
  const std::vector<float> values = round_leaf_values(r.rows(), sums, beta);
  for (std::size_t k = 0; k < t; ++k) {
    double mean = 0.0;
    for (std::size_t a2 = r.offsets[k]; a2 < r.offsets[k + 1]; ++a2) mean += sums.counts[a2] * values[a2] / n;
    EXPECT_NEAR(mean, 0.0, 1e-7) << "tree " << k;
  }
}

// At lambda 0 two copies of one tree leave the system singular; the fit is
// still the projection onto their leaves: each leaf's mean residual, centred.
TEST(RoundRidge, LambdaZeroProjectsOntoTheLeavesOfTwinTrees) {
  Round r = random_round(300, {4, 4}, 2);
  for (std::size_t i = 0; i < 300; ++i) r.leaves[i * 2 + 1] = r.leaves[i * 2] + 4;
  const LeafSums sums = *leaf_sums(r.rows(), r.residuals);
  const RoundRidge ridge = *RoundRidge::make(sums, 300, 0.0);
  const std::vector<double> out = fitted(r, round_leaf_values(r.rows(), sums, ridge.coefficients(sums)));
  const double mean = sums.total / 300.0;
  for (std::size_t i = 0; i < 300; ++i) {
    const std::uint32_t leaf = r.leaves[i * 2];
    EXPECT_NEAR(out[i], sums.residuals[leaf] / sums.counts[leaf] - mean, 1e-6) << i;
  }
}

TEST(RoundRidge, SumsDoNotDependOnTheThreadCount) {
  const Round r = random_round(20000, {4, 4, 3, 2}, 3);
  std::vector<LeafSums> results;
  for (const std::size_t threads : {1u, 8u}) {
    results.push_back(pool::testing::on_threads(threads, [&] { return *leaf_sums(r.rows(), r.residuals); }));
  }
  EXPECT_EQ(results[0].gram, results[1].gram);
  EXPECT_EQ(results[0].residuals, results[1].residuals);
  EXPECT_EQ(results[0].total, results[1].total);
  // Z^T Z: a row adds one at every pair of its leaves.
  std::vector<double> gram(13 * 13, 0.0);
  for (std::size_t i = 0; i < 20000; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t l = 0; l < 4; ++l) gram[r.leaves[i * 4 + k] * 13 + r.leaves[i * 4 + l]] += 1.0;
    }
  }
  EXPECT_EQ(results[0].gram, gram);
}

}  // namespace
}  // namespace kelvara::ebm
