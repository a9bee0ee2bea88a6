/*
 * Tests the multi-output split search in Grow::evaluate by comparing its candidate with the Ref
 * search on random and hand-built root nodes. fill draws rows into a histogram with one cell per
 * bin and output, adding every row to node_sums but leaving absent rows out of the histogram, so a
 * feature's missing rows are node_sums minus its bins. prepare must then run before evaluate or
 * split_gain. It points the grow state at the fixture's config and cuts and sets the root's
 * weights and score. The tests cover thread counts, ties, interaction filters, where missing rows
 * go, the gain formulas and categorical partitions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "multi_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "tree/builder/categorical.hpp"
#include "tree/builder/multi/grow.hpp"

namespace kelvara::tree::builder::multi {
namespace {

using testing::expect_same;
using testing::Fixture;
using testing::Ref;

// One feature's shape: whether it is categorical and how many bins it has, each bin getting one
// cut value.
struct FeatureSpec {
  bool categorical;
  std::uint32_t bins;
};

// A root node accumulated from random rows with K outputs; outputs depend on
// features 0 and 1 so that splits have something to find.
void fill(Fixture& fx, const std::vector<FeatureSpec>& specs, std::uint32_t K, std::uint64_t rows, double missing,
          std::uint32_t seed) {
  // Feature f's bins span cut_ptrs[f] to cut_ptrs[f+1]; specs of 9 and 5 numeric bins give {0, 9,
  // 14}. Categorical keys are b*7%101+2, so bin 15 gets 6 and key order differs from bin order.
  fx.cuts.cut_ptrs = {0};
  for (const auto& s : specs) {
    for (std::uint32_t b = 0; b < s.bins; ++b) {
      fx.cuts.cut_values.push_back(s.categorical ? static_cast<float>(b * 7 % 101 + 2) : 0.5f * (b + 1));
    }
    fx.cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(fx.cuts.cut_values.size()));
    fx.cuts.feature_types.push_back(s.categorical ? 1 : 0);
  }
  fx.cuts.n_features = specs.size();
  // Bin-major with outputs interleaved: feature f, bin b, output k sits at (cut_ptrs[f]+b)*K+k.
  fx.hist.assign(fx.cuts.cut_values.size() * K, GradStats{});
  fx.grow.node_sums.assign(K, GradStats{});
  // A fixed seed makes each case and seed pair reproducible.
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::vector<std::uint32_t> bin(specs.size());
    // unit lies in [0,1), so a bin stays below the feature's bin count, and a single-bin feature
    // always gets bin 0.
    for (std::size_t f = 0; f < specs.size(); ++f) bin[f] = static_cast<std::uint32_t>(unit(gen) * specs[f].bins);
    std::vector<bool> absent(specs.size());
    for (std::size_t f = 0; f < specs.size(); ++f) absent[f] = unit(gen) < missing;
    for (std::uint32_t k = 0; k < K; ++k) {
      // Worked example: bin[0]=3, bin[1]=1 of 5 bins, feature 0 present: output 0 gets -1.2+0.8 =
      // -0.4, output 1 gets 0.6+0.8 = 1.4. Hessians fall in [0.1, 1.1).
      const double signal = (bin[0] % 3 == 0 ? -1.2 : 0.6) * (k % 2 == 0 ? 1.0 : -0.5) +
                            (specs.size() > 1 && bin[1] * 2 < specs[1].bins ? 0.8 : -0.3) + (absent[0] ? 1.5 : 0.0);
      const GradStats g{static_cast<float>(normal(gen) + signal), static_cast<float>(0.1 + unit(gen))};
      fx.grow.node_sums[k] += g;
      for (std::size_t f = 0; f < specs.size(); ++f) {
        if (!absent[f]) fx.hist[(fx.cuts.cut_ptrs[f] + bin[f]) * K + k] += g;
      }
    }
  }
}

// Links the state to its fixture and sets the root's weights and score.
void prepare(Fixture& fx, std::uint32_t K, bool bounds) {
  // Grow keeps pointers to the fixture's config and cuts, so config edits made afterwards reach
  // later evaluate and split_gain calls.
  fx.grow.config = &fx.config;
  fx.grow.cuts = &fx.cuts;
  fx.grow.n_outputs = K;
  fx.grow.lower.clear();
  fx.grow.upper.clear();
  // With bounds, only output 0 gets a lower limit (-0.3) and only output 1 an upper one (0.2); the
  // other limits are ±FLT_MAX.
  if (bounds) {
    for (std::uint32_t k = 0; k < K; ++k) {
      fx.grow.lower.push_back(k == 0 ? -0.3f : -3.4028235e38f);
      fx.grow.upper.push_back(k == 1 ? 0.2f : 3.4028235e38f);
    }
  }
  fx.grow.node_weights.assign(K, 0.0f);
  for (std::uint32_t k = 0; k < K; ++k) {
    fx.grow.node_weights[k] = fx.grow.weight(0, k, fx.grow.node_sums[k].sum_grad, fx.grow.node_sums[k].sum_hess);
  }
  fx.grow.node_scores.assign(1, 0.0);
  fx.grow.node_scores[0] = fx.grow.node_score(0);
}

FeatureSet all_features(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return FeatureSet(std::move(v));
}

// One configuration of the joint-search test: output count, weight parameters, monotone signs,
// whether prepare sets bounds, and the chance that a row misses each feature.
struct Case {
  const char* name;
  std::uint32_t K;
  WeightParams weights;
  std::vector<std::int8_t> monotone;
  bool bounds;
  double missing;
};

TEST(MultiSplitSearch, MatchesBruteForceJointSearch) {
  // Features 0 and 1 carry the signal; features 5 and 6 have a single bin each, and feature 4 has
  // 100 categories.
  const std::vector<FeatureSpec> specs = {{false, 9},  {false, 5}, {true, 3}, {true, 6},
                                          {true, 100}, {false, 1}, {true, 1}};
  const std::vector<Case> cases = {
      {"plain", 3, {1.0, 0.0, 0.0, 1.0}, {}, false, 0.2},
      {"no missing", 2, {1.0, 0.0, 0.0, 1.0}, {}, false, 0.0},
      {"alpha and delta clip", 3, {0.5, 2.0, 0.3, 0.5}, {}, false, 0.15},
      {"one output", 1, {1.0, 0.5, 0.0, 2.0}, {}, false, 0.3},
      {"increasing with bounds", 2, {1.0, 0.0, 0.0, 1.0}, {1, -1, 0, 0, 0}, true, 0.25},
      {"bounds without signs", 3, {2.0, 0.1, 0.5, 0.0}, {}, true, 0.1},
      {"large min_child_weight", 2, {1.0, 0.0, 0.0, 40.0}, {}, false, 0.2},
  };
  for (const Case& c : cases) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << c.name << " seed " << seed);
      Fixture fx;
      fx.config.weights = c.weights;
      fx.config.monotone = c.monotone;
      fill(fx, specs, c.K, 400, c.missing, seed);
      prepare(fx, c.K, c.bounds);
      const Candidate got = fx.grow.evaluate(0, fx.hist, all_features(specs.size()), nullptr, 400);
      const Candidate want = Ref{fx, c.K}.search({0, 1, 2, 3, 4, 5, 6});
      expect_same(got, want);
      // fill's signal makes a positive gain expected for every case and seed.
      EXPECT_GT(got.gain, 0.0f);
      // Each feature alone, so categorical and single-bin features are checked too.
      for (std::uint32_t f = 0; f < specs.size(); ++f) {
        SCOPED_TRACE(f);
        expect_same(fx.grow.evaluate(0, fx.hist, FeatureSet(std::vector<std::uint32_t>{f}), nullptr, 400),
                    Ref{fx, c.K}.search({f}));
      }
    }
  }
}

TEST(MultiSplitSearch, SameResultOnOneAndEightThreads) {
  std::vector<FeatureSpec> specs;
  // Bins run 3, 8, …, 58, and features 3, 7 and 11 are categorical.
  for (int i = 0; i < 12; ++i) specs.push_back({i % 4 == 3, static_cast<std::uint32_t>(3 + 5 * i)});
  Fixture fx;
  fx.config.monotone = {1, 0, -1};
  fill(fx, specs, 3, 3000, 0.1, 7);
  prepare(fx, 3, true);
  const FeatureSet feats = all_features(specs.size());
  const std::uint64_t rows = kParallelSearchRows;  // the search reads the count only
  const auto search = [&] { return fx.grow.evaluate(0, fx.hist, feats, nullptr, rows); };
  const Candidate one = pool::testing::on_threads(1, search);
  const Candidate eight = pool::testing::on_threads(8, search);
  // The eight-thread search must match both the single-thread one and the reference.
  expect_same(one, eight);
  expect_same(one, Ref{fx, 3}.search(std::vector<std::uint32_t>(feats.begin(), feats.end())));
}

TEST(MultiSplitSearch, EqualGainsGoToTheLowerFeature) {
  Fixture fx;
  // With four 6-bin features, features 1 and 3 start at cut_ptrs 6 and 18. The copy runs before
  // prepare and leaves node_sums alone, so both features also see the same missing rows.
  fill(fx, {{false, 6}, {false, 6}, {false, 6}, {false, 6}}, 2, 300, 0.1, 11);
  // Feature 3 copies feature 1's bins.
  for (std::uint32_t b = 0; b < 6; ++b)
    for (std::uint32_t k = 0; k < 2; ++k) fx.hist[(18 + b) * 2 + k] = fx.hist[(6 + b) * 2 + k];
  prepare(fx, 2, false);
  // Both listing orders and both thread counts must choose feature 1, so a tie goes to the lower
  // index, not to the earlier position in the set.
  for (const std::vector<std::uint32_t>& order : {std::vector<std::uint32_t>{1, 3}, {3, 1}}) {
    for (std::size_t threads : {1u, 8u}) {
      const Candidate c = pool::testing::on_threads(
          threads, [&] { return fx.grow.evaluate(0, fx.hist, FeatureSet(order), nullptr, kParallelSearchRows); });
      EXPECT_EQ(c.feature, 1u);
      EXPECT_GT(c.gain, 0.0f);
    }
  }
}

TEST(MultiSplitSearch, NoFeaturesGiveTheFreshCandidate) {
  Fixture fx;
  fill(fx, {{false, 6}, {true, 5}, {false, 4}}, 2, 200, 0.1, 5);
  prepare(fx, 2, false);
  const InteractionState only_two{{2}, {2}};
  // Only 7 and 9 are named, both beyond the three features, so this filter admits none of them.
  const InteractionState none_of_them{{7}, {7, 9}};
  const Candidate empty = fx.grow.evaluate(0, fx.hist, FeatureSet(std::vector<std::uint32_t>{}), nullptr, 200);
  const Candidate filtered = fx.grow.evaluate(0, fx.hist, all_features(3), &none_of_them, 200);
  for (const Candidate& c : {empty, filtered}) {
    EXPECT_EQ(c.gain, 0.0f);
    EXPECT_EQ(c.feature, 0u);
    EXPECT_FALSE(c.default_left);
    EXPECT_TRUE(std::holds_alternative<MissingOnly>(c.condition));
    EXPECT_TRUE(c.left.empty() && c.right.empty());
  }
  // Allowed lists of one and of several features.
  expect_same(fx.grow.evaluate(0, fx.hist, all_features(3), &only_two, 200), Ref{fx, 2}.search({2}));
  // Index 5 lies beyond the three features, so only 0 and 2 are searched.
  const InteractionState two_of_them{{0}, {0, 2, 5}};
  expect_same(fx.grow.evaluate(0, fx.hist, all_features(3), &two_of_them, 200), Ref{fx, 2}.search({0, 2}));
}

// A hand-made node: feature 0 has two bins, and the missing rows pull the
// other way.
Fixture missing_node(std::vector<std::int8_t> monotone, bool bounds) {
  Fixture fx;
  // One numeric feature with two bins. min_child_weight 0 lets either single-bin side qualify.
  fx.cuts.cut_ptrs = {0, 2};
  fx.cuts.cut_values = {1.0f, 2.0f};
  fx.cuts.feature_types = {0};
  fx.cuts.n_features = 1;
  fx.config.monotone = std::move(monotone);
  fx.config.weights.min_child_weight = 0.0;
  // Present rows sum to {-4.5, 4} for output 0 and {-5, 6} for output 1. node_sums add {6, 3} to
  // each, so the missing rows carry a positive gradient against the present rows' negative one.
  fx.hist = {{-2.0, 2.0}, {-3.0, 3.0}, {-2.5, 2.0}, {-2.0, 3.0}};  // bin-major, K = 2
  fx.grow.node_sums = {{-4.5 + 6.0, 4.0 + 3.0}, {-5.0 + 6.0, 6.0 + 3.0}};
  prepare(fx, 2, bounds);
  return fx;
}

TEST(MultiSplitSearch, ScansPutTheMissingRowsOnEitherSide) {
  const FeatureSet f0(std::vector<std::uint32_t>{0});
  // Unconstrained: all present rows left, the missing ones right, found first.
  Fixture plain = missing_node({}, false);
  Candidate c = plain.grow.evaluate(0, plain.hist, f0, nullptr, 10);
  // SplitBin{1} is the last bin's forward candidate: both bins go left and the missing rows go
  // right.
  EXPECT_EQ(c.condition, SplitCondition{SplitBin{1}});
  EXPECT_FALSE(c.default_left);
  expect_same(c, Ref{plain, 2}.search({0}));
  // Increasing: the missing rows (smaller weights) may only go left of the present ones,
  // so only the backward scan's last candidate keeps its own weights.
  Fixture mono = missing_node({1}, true);
  c = mono.grow.evaluate(0, mono.hist, f0, nullptr, 10);
  EXPECT_EQ(c.condition, SplitCondition{MissingOnly{}});
  EXPECT_TRUE(c.default_left);
  expect_same(c, Ref{mono, 2}.search({0}));
}

TEST(MultiSplitSearch, JointGainFormulas) {
  Fixture fx;
  fill(fx, {{false, 2}}, 2, 10, 0.0, 1);
  prepare(fx, 2, false);
  // g reads fx.config through a pointer, so the weight changes below take effect on the next
  // split_gain call.
  Grow& g = fx.grow;
  // Validity: the mean hessian per output must reach min_child_weight.
  const std::vector<GradStats> ok{{1.0, 3.0}, {-1.0, 0.5}}, thin{{1.0, 1.5}, {-1.0, 0.1}};
  EXPECT_TRUE(std::isfinite(g.split_gain(0, 0, ok, ok)));
  EXPECT_EQ(g.split_gain(0, 0, thin, ok), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(g.split_gain(0, 0, ok, thin), -std::numeric_limits<double>::infinity());
  // Without clipping, delta > 0 scores the same as the closed form.
  const std::vector<GradStats> l{{-2.0, 4.0}, {1.0, 2.0}}, r{{3.0, 5.0}, {0.5, 1.5}};
  fx.config.weights.alpha = 0.25;
  const double closed = g.split_gain(0, 0, l, r);
  // A max_delta_step of 10 lies far above these unclipped weights, so the gain must stay as it
  // was; 0.1 clips them.
  fx.config.weights.max_delta_step = 10.0;
  EXPECT_NEAR(g.split_gain(0, 0, l, r), closed, 1e-12);
  fx.config.weights.max_delta_step = 0.1;  // clipped weights score less
  EXPECT_LT(g.split_gain(0, 0, l, r), closed - 1e-3);
  fx.config.weights = WeightParams{};
  // Increasing with bounds: a pair in the wrong order is scored at the common weight.
  prepare(fx, 2, true);
  const std::vector<GradStats> high{{-3.0, 2.0}, {-1.0, 2.0}}, low{{2.0, 2.0}, {-1.0, 2.0}};
  // The second argument is the monotone sign. Under 1, high on the left (output-0 gradient -3) and
  // low on the right (+2) is the wrong order.
  const double mono = g.split_gain(0, 1, high, low);
  ASSERT_TRUE(std::isfinite(mono));
  double want = 0.0;
  for (std::uint32_t k = 0; k < 2; ++k) {
    const float w = g.common_weight(0, k, high[k], low[k]);
    // Each side scores -(2·G·w + (H+1)·w²) at the shared w, summed in the same order as the code
    // so the results compare exactly.
    want -= 2.0 * (high[k].sum_grad * w) + (high[k].sum_hess + 1.0) * static_cast<double>(w * w);
    want -= 2.0 * (low[k].sum_grad * w) + (low[k].sum_hess + 1.0) * static_cast<double>(w * w);
  }
  EXPECT_EQ(mono, want);
  EXPECT_LT(mono, g.split_gain(0, -1, high, low));  // the right order keeps its own weights
  // Common weight: both sides' sums with doubled lambda, clamped to the bounds.
  EXPECT_EQ(g.common_weight(0, 0, high[0], low[0]), static_cast<float>(1.0 / (4.0 + 2.0)));
  EXPECT_EQ(g.common_weight(0, 1, high[1], low[1]), 0.2f);  // 2/6 above the upper bound 0.2
}

TEST(MultiSplitSearch, PartitionsTryAtMost63PrefixesPerPass) {
  // 100 categories without missing rows: the best cut keeps 64 lowest-keyed
  // categories apart from 36. Pass 1 would need a 64th prefix, so pass 2 finds it.
  Fixture fx;
  // One categorical feature with 100 bins. Its cut value 99-b gives bin b that key, so keys fall
  // as bins rise.
  fx.cuts.cut_ptrs = {0, 100};
  fx.cuts.feature_types = {1};
  fx.cuts.n_features = 1;
  fx.grow.node_sums.assign(2, GradStats{});
  // 64 scattered categories pull one way, 36 the other (37 is prime to 100).
  for (std::uint32_t b = 0; b < 100; ++b) {
    fx.cuts.cut_values.push_back(static_cast<float>(99 - b));
    // Since 37 and 100 are coprime, b*37%100 hits each residue once, giving exactly 64 bins at
    // -0.5 and 36 at 1.5; b=2 gives 74, so 1.5.
    const double g = (b * 37) % 100 < 64 ? -0.5 : 1.5;
    for (std::uint32_t k = 0; k < 2; ++k) fx.hist.push_back({g, 1.0});
  }
  for (std::uint32_t b = 0; b < 100; ++b)
    for (std::uint32_t k = 0; k < 2; ++k) fx.grow.node_sums[k] += fx.hist[b * 2 + k];
  prepare(fx, 2, false);
  const Candidate c = fx.grow.evaluate(0, fx.hist, all_features(1), nullptr, 100);
  expect_same(c, Ref{fx, 2}.search({0}));
  ASSERT_TRUE(std::holds_alternative<SplitCategories>(c.condition));
  const auto& codes = std::get<SplitCategories>(c.condition).codes;
  EXPECT_EQ(codes.size(), 64u);
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_FALSE(c.default_left);
  // The 64 chosen categories form the right side: 64 * -0.5 = -32.
  EXPECT_EQ(c.right[0].sum_grad, -32.0);
}

}  // namespace
}  // namespace kelvara::tree::builder::multi
