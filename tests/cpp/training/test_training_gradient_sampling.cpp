// Gradient-based (minimal-variance) sampling against the independent model in
// training_sampling_reference.py, its edge cases, its failures and its
// independence from the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/predict/predict.hpp"
#include "thread_fixtures.hpp"
#include "training/prepare.hpp"
#include "training/sampling.hpp"
#include "training_fixtures.hpp"

namespace kelvara::training {
namespace {

// The reference's pattern: small integers over powers of two, exact in f32,
// with varied magnitudes so that the scores spread around the threshold.
std::vector<GradPair> pattern(std::size_t rows, std::size_t stride) {
  std::vector<GradPair> g(rows * stride);
  for (std::size_t i = 0; i < g.size(); ++i) {
    g[i] = {static_cast<float>(static_cast<int>((i * 37) % 101) - 50) / 8.0f,
            static_cast<float>((i * 13) % 17 + 1) / 4.0f};
  }
  return g;
}

// FNV-1a over the kept rows, their probabilities and every gradient pair.
std::uint64_t digest(const GradientSample& s) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  const auto eat = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) {
      h ^= v & 0xFF;
      h *= 0x100000001B3ULL;
      v >>= 8;
    }
  };
  for (const std::uint32_t r : s.rows) eat(r);
  for (const float p : s.probabilities) eat(std::bit_cast<std::uint32_t>(p));
  for (const GradPair& g : s.gradients) {
    eat(std::bit_cast<std::uint32_t>(g.grad));
    eat(std::bit_cast<std::uint32_t>(g.hess));
  }
  return h;
}

GradientSample drawn(std::span<const GradPair> g, std::size_t stride, rng::Rng& rng, double subsample) {
  auto s = gradient_based_sample(g, stride, rng, subsample);
  EXPECT_TRUE(s) << (s ? "" : s.error().display());
  EXPECT_TRUE(s && *s);
  return s && *s ? std::move(**s) : GradientSample{};
}

std::vector<std::uint32_t> head(const std::vector<std::uint32_t>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}
std::vector<std::uint32_t> tail(const std::vector<std::uint32_t>& v, std::size_t n) {
  return {v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end()};
}

struct Reference {
  std::size_t rows, stride;
  double subsample;
  std::uint64_t seed;
  std::uint64_t k;
  std::uint32_t threshold_bits;
  std::size_t kept;
  std::vector<std::uint32_t> first, last;
  std::uint64_t digest, next;
};

// 9000 rows span three 4096-row blocks, each with its own generator; the
// second case scores two outputs per row.
TEST(GradientSampling, SamplesMatchTheReferenceModel) {
  const std::vector<Reference> cases = {
      {9000,
       1,
       0.3,
       2024,
       2700,
       0x4130C7A0,
       2703,
       {3, 8, 13, 14, 17, 22},
       {8992, 8994, 8997},
       0x313E642241AB011CULL,
       0x4B7EEEC62AF66AF9ULL},
      {5000,
       2,
       0.2,
       31,
       1000,
       0x41CF0488,
       980,
       {3, 12, 15, 22, 26, 39},
       {4992, 4995, 4996},
       0x6EFFBBF71754E313ULL,
       0xF7ACB1ED95282FB1ULL},
  };
  for (const Reference& c : cases) {
    const std::vector<GradPair> g = pattern(c.rows, c.stride);
    const auto stats = sampling_statistics(g, c.stride, c.k, 1.0f);
    ASSERT_TRUE(stats);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(stats->threshold), c.threshold_bits) << c.rows;
    rng::Rng rng(c.seed);
    const GradientSample s = drawn(g, c.stride, rng, c.subsample);
    EXPECT_EQ(s.rows.size(), c.kept) << c.rows;
    EXPECT_EQ(head(s.rows, 6), c.first);
    EXPECT_EQ(tail(s.rows, 3), c.last);
    EXPECT_EQ(digest(s), c.digest) << c.rows;
    // The sample takes exactly one word of the round generator.
    EXPECT_EQ(rng.next_u64(), c.next) << c.rows;
  }
}

// Every row scores 3 (gradient 3, hessian 0): the threshold is 6, so each row
// is kept with probability k / rows = 1/2 and carries its pair times 2.
TEST(GradientSampling, EqualScoresKeepEveryRowWithProbabilityKOverRows) {
  const std::vector<GradPair> g(8, GradPair{3.0f, 0.0f});
  const auto stats = sampling_statistics(g, 1, 4, 1.0f);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->threshold, 6.0f);
  rng::Rng rng(8);
  const GradientSample s = drawn(g, 1, rng, 0.5);
  ASSERT_FALSE(s.rows.empty());
  for (const float p : s.probabilities) EXPECT_EQ(p, 0.5f);
  std::size_t kept = 0;
  for (std::size_t r = 0; r < g.size(); ++r) {
    const bool in = kept < s.rows.size() && s.rows[kept] == r;
    EXPECT_EQ(s.gradients[r], in ? (GradPair{6.0f, 0.0f}) : GradPair{}) << r;
    kept += in ? 1 : 0;
  }
}

// A row scoring far above the threshold is always kept, its pair unchanged.
TEST(GradientSampling, AHugeGradientIsAlwaysKeptUnchanged) {
  std::vector<GradPair> g(64, GradPair{0.5f, 1.0f});
  g[17] = {900.0f, 1.0f};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    rng::Rng rng(seed);
    const GradientSample s = drawn(g, 1, rng, 0.25);
    const auto at = std::ranges::find(s.rows, 17u);
    ASSERT_NE(at, s.rows.end()) << seed;
    EXPECT_GE(s.probabilities[static_cast<std::size_t>(at - s.rows.begin())], 1.0f);
    EXPECT_EQ(s.gradients[17], g[17]);
  }
}

TEST(GradientSampling, SubsampleKeepingEveryRowDrawsNothing) {
  const std::vector<GradPair> g = pattern(10, 1);
  rng::Rng rng(4);
  auto s = gradient_based_sample(g, 1, rng, 1.0);
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  EXPECT_EQ(rng, rng::Rng(4));
}

// 0.5 of 3 rows targets one row; of 1 row, none: an empty sample of zero
// pairs, after the one word every sample takes.
TEST(GradientSampling, TargetCountTruncatesAndZeroKeepsNothing) {
  rng::Rng three(2);
  auto target_one = gradient_based_sample(pattern(3, 1), 1, three, 0.5);
  ASSERT_TRUE(target_one);
  EXPECT_TRUE(*target_one);
  const std::vector<GradPair> one = pattern(1, 2);
  rng::Rng rng(2);
  auto s = gradient_based_sample(one, 2, rng, 0.5);
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->rows.empty());
  EXPECT_TRUE((*s)->probabilities.empty());
  EXPECT_EQ((*s)->gradients, std::vector<GradPair>(2));
  rng::Rng reference(2);
  reference.next_u64();
  EXPECT_EQ(rng, reference);
}

// Gradients near 1e25 overflow 32-bit floats when squared: the scores are computed
// again at a power-of-two scale and the sample succeeds, as in the reference.
TEST(GradientSampling, OverflowingSquaresAreRescaled) {
  std::vector<GradPair> g(40);
  for (std::size_t i = 0; i < g.size(); ++i) {
    g[i] = {static_cast<float>(static_cast<double>(static_cast<int>((i * 7) % 11) - 5) * 1e25),
            static_cast<float>(1e25 * static_cast<double>(1 + i % 3))};
  }
  EXPECT_FALSE(sampling_statistics(g, 1, 10, 1.0f));
  rng::Rng rng(5);
  const GradientSample s = drawn(g, 1, rng, 0.25);
  EXPECT_EQ(s.rows, (std::vector<std::uint32_t>{0, 6, 8, 11, 20, 22, 25, 30, 34, 35, 36, 39}));
  EXPECT_EQ(digest(s), 0xBCFD00604AEAB5BAULL);
}

TEST(GradientSampling, NonFiniteGradientsFailWithTheSamplingMethodMessage) {
  const std::string message =
      "invalid parameter `sampling_method`: `gradient_based` sampling needs finite gradients and Hessians whose "
      "rescaled values stay finite as 32-bit floats; the objective produced values that do not";
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::vector<GradPair> g = pattern(12, 1);
    g[7].hess = bad;
    rng::Rng rng(1);
    auto s = gradient_based_sample(g, 1, rng, 0.5);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), message);
  }
  // Finite input whose reweighted pairs overflow: every row's gradient is
  // two thirds of the largest float, so each is kept with probability 1/2 and
  // doubling it leaves the f32 range.
  const std::vector<GradPair> huge(8, GradPair{std::numeric_limits<float>::max() / 1.5f, 1.0f});
  rng::Rng rng(1);
  auto s = gradient_based_sample(huge, 1, rng, 0.5);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), message);
}

TEST(GradientSampling, SameSampleAtOneAndEightThreads) {
  const std::vector<GradPair> g = pattern(30000, 1);
  const auto sample_at = [&](std::size_t threads) {
    return pool::testing::on_threads(threads, [&] {
      rng::Rng rng(77);
      return drawn(g, 1, rng, 0.4);
    });
  };
  const GradientSample one = sample_at(1);
  const GradientSample eight = sample_at(8);
  EXPECT_EQ(one.rows, eight.rows);
  EXPECT_EQ(one.probabilities, eight.probabilities);
  EXPECT_EQ(one.gradients, eight.gradients);
}

// The trees of an output grow on one shared sample with the approximate
// method, each on its own with the histogram method: the root cover is the
// sample's reweighted hessian sum.
TEST(GradientSampling, ApproximateTreesOfAnOutputShareTheirSample) {
  const data::DMatrix d = testing::synthetic(3000, 4, 31, testing::Task::Classes3);
  for (const char* method : {"approx", "hist"}) {
    const auto p = testing::params({{"objective", "multi:softprob"},
                                    {"num_class", 3},
                                    {"tree_method", method},
                                    {"sampling_method", "gradient_based"},
                                    {"subsample", 0.3},
                                    {"num_parallel_tree", 3},
                                    {"max_depth", 3}});
    auto r = Trainer(p, d, 2).train();
    ASSERT_TRUE(r) << testing::shown(r);
    const auto& trees = r->model.trees();
    ASSERT_EQ(trees.size(), 18u);
    for (std::size_t first = 0; first < trees.size(); first += 3) {
      const float cover = trees[first].nodes[0].sum_hess;
      const bool shared = trees[first + 1].nodes[0].sum_hess == cover && trees[first + 2].nodes[0].sum_hess == cover;
      EXPECT_EQ(shared, std::string(method) == "approx") << method << " trees from " << first;
    }
  }
}

// Three rows at subsample 0.2 target no row: the sample is empty, and every
// tree is a single leaf of 0 instead of a builder run on no rows (which, with
// lambda 0, would make a leaf of 0 / 0). Continuing such a model with the
// approximate method builds its run-wide index from the empty sample first.
TEST(GradientSampling, AnEmptySampleGrowsASingleLeafOfZero) {
  const data::DMatrix d = testing::labelled({1, 2, 3}, 3, 1, {0.5f, 1.5f, 4.0f});
  for (const char* method : {"hist", "approx"}) {
    const auto p = testing::params({{"tree_method", method},
                                    {"sampling_method", "gradient_based"},
                                    {"subsample", 0.2},
                                    {"lambda", 0.0},
                                    {"min_child_weight", 0.0},
                                    {"base_score", 0.5}});
    auto r = Trainer(p, d, 2).train();
    ASSERT_TRUE(r) << testing::shown(r);
    ASSERT_EQ(r->model.trees().size(), 2u);
    for (const tree::RegTree& t : r->model.trees()) {
      ASSERT_EQ(t.nodes.size(), 1u) << method;
      EXPECT_EQ(t.nodes[0].leaf_value, 0.0f) << method;
    }
    auto more = Trainer(p, d, 1).init_model(r->model).train();
    ASSERT_TRUE(more) << testing::shown(more);
    const auto margins = predict_margin(more->model, d, std::nullopt);
    ASSERT_TRUE(margins);
    for (const float m : margins->values) EXPECT_EQ(m, 0.5f) << method;
  }
}

// Numeric split conditions of `trees` that are not cut values of `cuts`.
std::size_t splits_off_the_cuts(std::span<const tree::RegTree> trees, const data::HistCuts& cuts) {
  std::size_t off = 0;
  for (const tree::RegTree& t : trees) {
    for (const tree::Node& n : t.nodes) {
      if (n.is_leaf() || n.is_categorical) continue;
      const auto begin = cuts.cut_values.begin() + cuts.cut_ptrs[n.split_feature];
      const auto end = cuts.cut_values.begin() + cuts.cut_ptrs[n.split_feature + 1];
      off += std::find(begin, end, n.split_cond) == end ? 1 : 0;
    }
  }
  return off;
}

// Continuing a model with the approximate method and gradient-based samples:
// before the first new round, the run-wide index is built from a sample of
// the model's own margins (drawn by a generator seeded from `seed` alone), so
// every new tree splits on that index's cuts.
TEST(GradientSampling, ContinuationBuildsItsIndexFromASampleOfTheModelsMargins) {
  const data::DMatrix d = testing::synthetic(3000, 4, 41, testing::Task::Regression, 0.05);
  const auto p = testing::params({{"tree_method", "approx"},
                                  {"sampling_method", "gradient_based"},
                                  {"subsample", 0.3},
                                  {"max_bin", 8},
                                  {"max_depth", 3},
                                  {"seed", 11}});
  auto first = Trainer(p, d, 3).train();
  ASSERT_TRUE(first) << testing::shown(first);
  const model::BoostedModel& m = first->model;
  auto more = Trainer(p, d, 3).init_model(m).train();
  ASSERT_TRUE(more) << testing::shown(more);
  const std::span<const tree::RegTree> added = std::span(more->model.trees()).subspan(m.trees().size());
  ASSERT_EQ(added.size(), 3u);

  const auto index_from = [&](const model::BoostedModel& model, std::uint64_t seed) {
    const std::vector<float> margins = margin_from_trees(model, d, 0, model.trees().size());
    const auto loss = *p.loss(1);
    std::vector<GradPair> g(d.n_rows());
    loss->gradient_info(margins, d.meta(), g);
    rng::Rng rng(seed);
    auto sample = gradient_based_sample(g, 1, rng, 0.3);
    EXPECT_TRUE(sample && *sample);  // a sample of some rows, not of every row
    return std::pair{*approx_index(8, d, (*sample)->gradients, true), *approx_index(8, d, g, true)};
  };
  const auto [sampled, every_row] = index_from(m, 11);
  EXPECT_EQ(splits_off_the_cuts(added, sampled.cuts), 0u);
  // The other indexes the run could have built: every row's, or a sample
  // drawn by another generator.
  EXPECT_GT(splits_off_the_cuts(added, every_row.cuts), 0u);
  EXPECT_GT(splits_off_the_cuts(added, index_from(m, 12).first.cuts), 0u);
}

}  // namespace
}  // namespace kelvara::training
