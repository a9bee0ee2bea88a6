// FAST pair ranking against a brute-force four-quadrant scorer, its order of
// equal scores, and the renumbering of categorical bins by Newton step.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "ebm/fast.hpp"
#include "training_fixtures.hpp"

namespace kelvara::ebm {
namespace {

// Returns 0 when h + lambda is not positive, so an empty quadrant with lambda 0 adds nothing
// instead of dividing by zero.
double gain(double g, double h, double lambda) { return h + lambda > 0.0 ? g * g / (h + lambda) : 0.0; }

// Every cut (a, c) of the pair's bins, each quadrant summed straight from the rows.
double brute_score(const FeatureBins& bins, std::uint32_t i, std::uint32_t j, std::span<const GradPair> gpair,
                   double lambda) {
  // Rows with a missing bin in either feature count in no total. The result is the best of the
  // parent gain and every cut's four-quadrant gain, minus the parent, so it is never negative. A
  // feature with one bin has no cut and scores 0.
  const std::uint32_t ni = bins.counts[i], nj = bins.counts[j];
  const auto& bi = bins.bins[i];
  const auto& bj = bins.bins[j];
  double gt = 0.0, ht = 0.0;
  for (std::size_t r = 0; r < gpair.size(); ++r) {
    if (bi[r] == kMissingBin || bj[r] == kMissingBin) continue;
    gt += gpair[r].grad;
    ht += gpair[r].hess;
  }
  const double parent = gain(gt, ht, lambda);
  double best = parent;
  for (std::uint32_t a = 1; a < ni; ++a) {
    for (std::uint32_t c = 1; c < nj; ++c) {
      double g[4] = {}, h[4] = {};
      for (std::size_t r = 0; r < gpair.size(); ++r) {
        if (bi[r] == kMissingBin || bj[r] == kMissingBin) continue;
        // Quadrant code: 0 is low in both, 1 is low in i and high in j, 2 is high in i and low in
        // j, 3 is high in both. For example, bins (0, 2) with cut (1, 1) go to quadrant 1.
        const int q = (bi[r] < a ? 0 : 2) + (bj[r] < c ? 0 : 1);
        g[q] += gpair[r].grad;
        h[q] += gpair[r].hess;
      }
      double split = 0.0;
      for (int q = 0; q < 4; ++q) split += gain(g[q], h[q], lambda);
      best = std::max(best, split);
    }
  }
  return best - parent;
}

// Numeric, numeric with missing values, categorical, two-valued and constant columns.
data::DMatrix mixed(std::uint64_t rows, std::uint32_t seed) {
  // Five columns: normal, normal with NaN in rows where r % 7 == 3, codes 0 to 4 marked
  // categorical by the feature types, ±1, and the constant 2. The labels are all zero.
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> code(0, 4);
  std::vector<float> x(rows * 5);
  for (std::uint64_t r = 0; r < rows; ++r) {
    x[r * 5 + 0] = normal(gen);
    x[r * 5 + 1] = r % 7 == 3 ? NAN : normal(gen);
    x[r * 5 + 2] = static_cast<float>(code(gen));
    x[r * 5 + 3] = normal(gen) > 0.0f ? 1.0f : -1.0f;
    x[r * 5 + 4] = 2.0f;
  }
  auto d = training::testing::labelled(std::move(x), rows, 5, std::vector<float>(rows, 0.0f));
  return *std::move(d).with_feature_types(std::vector<std::uint8_t>{0, 0, 1, 0, 0});
}

std::vector<GradPair> random_pairs(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  // Hessians are drawn from [0.5, 1.5), so they are always positive.
  std::uniform_real_distribution<float> g(-1.0f, 1.0f), h(0.5f, 1.5f);
  std::vector<GradPair> out(n);
  for (auto& p : out) p = GradPair{g(gen), h(gen)};
  return out;
}

// The scorer one cut at a time over the same prefix sums, as it was written
// before the cuts went two at a time.
double one_at_a_time(const FeatureBins& bins, std::uint32_t i, std::uint32_t j, std::span<const GradPair> gpair,
                     double lambda) {
  // Two-dimensional prefix sums with a zero border: (ni+1)×(nj+1) cells, each holding a gradient
  // sum and a hessian sum. A row in bins (a, c) is added to cell (a+1, c+1), so after accumulation
  // at(a, c) covers bins below a in i and below c in j.
  const std::size_t ni = bins.counts[i], nj = bins.counts[j], width = nj + 1;
  std::vector<double> s((ni + 1) * width * 2, 0.0);
  for (std::size_t r = 0; r < gpair.size(); ++r) {
    const std::uint32_t a = bins.bins[i][r], c = bins.bins[j][r];
    if (a == kMissingBin || c == kMissingBin) continue;
    double* cell = s.data() + ((std::size_t{a} + 1) * width + c + 1) * 2;
    cell[0] += gpair[r].grad;
    cell[1] += gpair[r].hess;
  }
  const auto at = [&](std::size_t a, std::size_t c) { return s.data() + (a * width + c) * 2; };
  for (std::size_t a = 1; a <= ni; ++a) {
    for (std::size_t c = 1; c <= nj; ++c) {
      // Inclusion and exclusion: cell plus the cell above plus the cell to the left, minus the
      // diagonal. Both loops ascend, so all three neighbours are already final.
      for (int k = 0; k < 2; ++k) at(a, c)[k] += at(a - 1, c)[k] + at(a, c - 1)[k] - at(a - 1, c - 1)[k];
    }
  }
  const double gt = at(ni, nj)[0], ht = at(ni, nj)[1];
  const double parent = gain(gt, ht, lambda);
  double best = parent;
  for (std::size_t a = 1; a < ni; ++a) {
    for (std::size_t c = 1; c < nj; ++c) {
      const double* q = at(a, c);
      // re is the whole band of i below a and ce the whole band of j below c; the other three
      // quadrants are re − q, ce − q and the total minus re and ce plus q.
      const double* re = at(a, nj);
      const double* ce = at(ni, c);
      const double split = gain(q[0], q[1], lambda) + gain(re[0] - q[0], re[1] - q[1], lambda) +
                           gain(ce[0] - q[0], ce[1] - q[1], lambda) +
                           gain(gt - re[0] - ce[0] + q[0], ht - re[1] - ce[1] + q[1], lambda);
      // A strict comparison keeps the first maximum, matching std::max in the brute-force scorer.
      if (split > best) best = split;
    }
  }
  return best - parent;
}

// Scores bit for bit those of the scorer one cut at a time, on odd and even
// bin counts, with missing bins and with lambda 0 (cuts of zero hessian).
TEST(FastPairs, ScoresEqualOneCutAtATime) {
  std::mt19937 gen(11);
  for (const std::uint32_t ni : {2u, 3u, 8u, 33u}) {
    for (const std::uint32_t nj : {2u, 3u, 9u, 40u}) {
      for (const double lambda : {1.0, 0.0}) {
        const std::size_t rows = 500;
        FeatureBins bins;
        bins.counts = {ni, nj};
        bins.bins.assign(2, std::vector<std::uint32_t>(rows));
        for (std::size_t r = 0; r < rows; ++r) {
          // Every 11th row of feature 0 is missing; feature 1 has no missing bins.
          bins.bins[0][r] = r % 11 == 0 ? kMissingBin : static_cast<std::uint32_t>(gen() % ni);
          bins.bins[1][r] = static_cast<std::uint32_t>(gen() % nj);
        }
        const auto gpair = random_pairs(rows, static_cast<std::uint32_t>(gen()));
        PairGrids grids;
        const double got = score_pair(bins, 0, 1, gpair, lambda, grids);
        const double want = one_at_a_time(bins, 0, 1, gpair, lambda);
        // The scores are compared as bit patterns, so the two scorers must round identically, not
        // just agree within a tolerance.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
            << ni << " x " << nj << " lambda " << lambda;
      }
    }
  }
}

TEST(FastPairs, ScoresAndOrderMatchABruteForceScorer) {
  for (const double lambda : {1.0, 0.0}) {
    const data::DMatrix d = mixed(90, 3);
    const auto gpair = random_pairs(d.n_rows(), 5);
    const auto p = training::testing::params({{"max_bin", 8}, {"lambda", lambda}});
    const auto cuts = data::HistCuts::from_dmatrix(d, 8);
    ASSERT_TRUE(cuts);
    FeatureBins bins = bin_features(*cuts, d);
    // The categorical column is renumbered before scoring, so score_pairs and the brute-force
    // scorer both see the same bins.
    order_categories(bins.bins[2], bins.counts[2], gpair, lambda);
    // The constant column gets a single bin, so its four pairs have no cut and score exactly 0.
    EXPECT_EQ(bins.counts[4], 1u);
    const std::vector<double> scores = score_pairs(bins, gpair, lambda);
    std::vector<double> brute;
    // Pairs (i, j) with i < j in ascending order, the order that score_pairs's output is compared
    // in: 10 pairs for 5 features.
    for (std::uint32_t i = 0; i < 5; ++i) {
      for (std::uint32_t j = i + 1; j < 5; ++j) brute.push_back(brute_score(bins, i, j, gpair, lambda));
    }
    ASSERT_EQ(scores.size(), brute.size());
    for (std::size_t k = 0; k < brute.size(); ++k) {
      EXPECT_NEAR(scores[k], brute[k], 1e-9 * (1.0 + std::fabs(brute[k]))) << "pair " << k << " lambda " << lambda;
      EXPECT_GE(scores[k], 0.0);
    }
    // Best first; the four pairs with the constant column score 0 and keep their order.
    std::vector<std::size_t> order(brute.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A stable sort in descending order keeps tied pairs in pair-number order. fast_pairs must
    // return that order, and asking for 40 is capped at the 10 pairs there are.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return brute[a] > brute[b]; });
    const std::vector<FeaturePair> all = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2},
                                          {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
    for (const std::uint64_t wanted : {3u, 10u, 40u}) {
      const auto chosen = fast_pairs(p, d, gpair, wanted);
      ASSERT_TRUE(chosen);
      ASSERT_EQ(chosen->size(), std::min<std::uint64_t>(wanted, 10));
      for (std::size_t k = 0; k < chosen->size(); ++k) EXPECT_EQ((*chosen)[k], all[order[k]]) << k;
    }
  }
}

TEST(FastPairs, EqualScoresKeepTheLowerPairNumber) {
  // Three equal columns and a constant one: (0, 1), (0, 2), (1, 2) tie, then
  // the pairs with the constant column tie at 0.
  std::vector<float> x;
  // Columns 0 to 2 are identical (r % 9), so their three pairs score the same. Column 3 is
  // constant, so its pairs all score 0 and come after them.
  for (int r = 0; r < 40; ++r) {
    const float v = static_cast<float>(r % 9);
    x.insert(x.end(), {v, v, v, 1.0f});
  }
  const data::DMatrix d = training::testing::labelled(x, 40, 4, std::vector<float>(40, 0.0f));
  const auto gpair = random_pairs(40, 9);
  const auto p = training::testing::params({});
  const auto chosen = fast_pairs(p, d, gpair, 6);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (std::vector<FeaturePair>{{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}}));
  // One feature has no pair; two features of one bin each score 0 and still pair.
  const data::DMatrix one = training::testing::labelled({1, 2, 3}, 3, 1, {0, 0, 0});
  EXPECT_TRUE(fast_pairs(p, one, random_pairs(3, 1), 1)->empty());
  const data::DMatrix flat = training::testing::labelled({1, 1, 1, 1}, 2, 2, {0, 0});
  EXPECT_EQ(*fast_pairs(p, flat, random_pairs(2, 1), 1), (std::vector<FeaturePair>{{0, 1}}));
}

TEST(FastPairs, CategoriesAreRenumberedByTheirNewtonSteps) {
  struct Case {
    const char* name;
    std::vector<float> grads;  // one row per bin, hessian 1, lambda 0
    std::vector<std::uint32_t> renumbered;
  };
  // Bins are renumbered in ascending order of key. In the first case the keys -0.3, 0.5 and 0.1
  // give bin 0 → 0, bin 1 → 2 and bin 2 → 1. In the second, bin 2 (key -1.0) gets 0, and the tied
  // bins 0 and 1 get 1 and 2 in their original order.
  const std::vector<Case> cases = {
      {"keys -0.3, 0.5, 0.1", {-0.3f, 0.5f, 0.1f}, {0, 2, 1}},
      {"equal keys keep bin order", {0.2f, 0.2f, -1.0f}, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> bins(c.grads.size());
    std::iota(bins.begin(), bins.end(), 0u);
    // Row k sits in bin k, and a last row is missing; that row must keep kMissingBin and its large
    // gradient must not change any key.
    bins.push_back(kMissingBin);
    std::vector<GradPair> gpair;
    for (float g : c.grads) gpair.push_back(GradPair{g, 1.0f});
    gpair.push_back(GradPair{100.0f, 1.0f});  // the missing row counts nowhere
    order_categories(bins, static_cast<std::uint32_t>(c.grads.size()), gpair, 0.0);
    std::vector<std::uint32_t> expected = c.renumbered;
    expected.push_back(kMissingBin);
    EXPECT_EQ(bins, expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvara::ebm
