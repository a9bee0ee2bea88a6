#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tree/builder/candidate_scoring.hpp"
#include "tree/builder/categorical.hpp"

namespace kelvara::tree::builder {
namespace {

// Records every set it is asked about; charges `charge` for each.
class RecordingPenalty final : public CategoricalPenalty {
 public:
  explicit RecordingPenalty(double charge) : charge_(charge) {}
  double categorical_penalty(std::uint32_t, std::span<const std::uint32_t> codes) const override {
    asked.emplace_back(codes.begin(), codes.end());
    return charge_;
  }
  mutable std::vector<std::vector<std::uint32_t>> asked;

 private:
  double charge_;
};

GradStats sum_of(const std::vector<CategoryEntry>& e) {
  GradStats s;
  for (const auto& x : e) s += x.stats;
  return s;
}

struct Sweep {
  WeightParams w{1.0, 0.0, 0.0, 1.0};
  BestSplit best;
  void run(const std::vector<CategoryEntry>& e, const GradStats& total, const CategoricalPenalty* pen = nullptr,
           std::int8_t monotone = 0) {
    const SplitScorer sc{&w, {}, node_score(w, total, {}), monotone};
    sweep_categorical(best, e, sc, 3, pen, total);
  }
  std::vector<std::uint32_t> set() const { return std::get<SplitCategories>(best.condition).codes; }
};

TEST(CategoryCode, TruncatesAndSaturates) {
  const std::vector<std::pair<float, std::uint32_t>> table = {{0.0f, 0},          {2.9f, 2}, {-1.5f, 0},
                                                              {std::nanf(""), 0}, {7.0f, 7}, {1e20f, 4294967295u}};
  for (const auto& [cut, code] : table) EXPECT_EQ(category_code(cut), code) << cut;
}

TEST(SweepCategorical, OneVsRestPicksTheStrongCategoryAndItsMissingDirection) {
  const std::vector<CategoryEntry> e = {{4, {1.0, 5.0}}, {9, {-12.0, 5.0}}, {11, {1.5, 5.0}}};
  // No missing rows: the strong category alone, missing rows with the others.
  Sweep plain;
  plain.run(e, sum_of(e));
  EXPECT_EQ(plain.set(), std::vector<std::uint32_t>{9});
  EXPECT_FALSE(plain.best.default_left);
  EXPECT_EQ(plain.best.flags, kUpperLeft);
  EXPECT_EQ(plain.best.feature, 3u);
  EXPECT_EQ(plain.best.left, (GradStats{-12.0, 5.0}));  // the set's side
  EXPECT_EQ(plain.best.right, (GradStats{2.5, 10.0}));
  EXPECT_EQ(plain.best.left_weight, 2.0);  // the set's weight, 12 / (5 + 1)
  EXPECT_EQ(plain.best.right_weight, static_cast<double>(static_cast<float>(-2.5 / 11.0)));
  // Missing rows that look like the strong category join it.
  Sweep with_missing;
  const GradStats total = sum_of(e) + GradStats{-6.0, 3.0};
  with_missing.run(e, total);
  EXPECT_EQ(with_missing.set(), std::vector<std::uint32_t>{9});
  EXPECT_TRUE(with_missing.best.default_left);
  EXPECT_EQ(with_missing.best.left, (GradStats{-18.0, 8.0}));
}

TEST(SweepCategorical, FourCategoriesSweepThreeGoOneVsRest) {
  // Two low-weight categories against the rest: only the sweep can pair them.
  std::vector<CategoryEntry> e = {{1, {-5.0, 4.0}}, {2, {6.0, 4.0}}, {3, {-5.0, 4.0}}, {4, {6.0, 4.0}}};
  Sweep four;
  four.run(e, sum_of(e));
  EXPECT_EQ(four.set().size(), 2u);
  e.pop_back();
  Sweep three;
  three.run(e, sum_of(e));
  EXPECT_EQ(three.set().size(), 1u);
}

TEST(SweepCategorical, SingleCategoryAgainstMissingRows) {
  const std::vector<CategoryEntry> e = {{5, {-4.0, 3.0}}};
  Sweep s;
  s.run(e, GradStats{0.0, 6.0});  // missing rows: (4, 3)
  EXPECT_EQ(s.set(), std::vector<std::uint32_t>{5});
  EXPECT_FALSE(s.best.default_left);
  // Too little hessian on the missing side: nothing.
  Sweep light;
  light.run(e, GradStats{-3.5, 3.5});
  EXPECT_EQ(light.best, BestSplit{});
}

TEST(SweepCategorical, HundredCategoriesTryOnly63PositionsFromEachEnd) {
  std::vector<CategoryEntry> e;
  for (std::uint32_t c = 0; c < 100; ++c) {
    // Category 0 is empty: key 0, still part of the sets.
    const double h = c == 0 ? 0.0 : 1.0 + (c % 7);
    e.push_back({c * 2, {std::sin(c * 1.3) * h, h}});
  }
  const RecordingPenalty pen(0.0);
  Sweep s;
  s.run(e, sum_of(e), &pen);
  ASSERT_EQ(pen.asked.size(), 126u);
  for (std::size_t k = 0; k < 63; ++k) {
    EXPECT_EQ(pen.asked[k].size(), k + 1);          // ascending: the k lowest-weight categories
    EXPECT_EQ(pen.asked[63 + k].size(), 99 - k);    // descending: all but the k highest
  }
  // The sets are listed in key order: each ascending set extends the previous one.
  EXPECT_TRUE(std::equal(pen.asked[0].begin(), pen.asked[0].end(), pen.asked[62].begin()));
  // The empty category (key 0.0) sits between the negative and positive keys.
  const auto& all_but_one = pen.asked[63];
  EXPECT_NE(std::find(all_but_one.begin(), all_but_one.end(), 0u), all_but_one.end());
  // The result is sorted by code.
  const auto set = s.set();
  EXPECT_TRUE(std::is_sorted(set.begin(), set.end()));
}

TEST(SweepCategorical, PenaltyAboveEveryGainKeepsNothing) {
  const std::vector<CategoryEntry> e = {{1, {-5.0, 4.0}}, {2, {6.0, 4.0}}, {3, {-5.0, 4.0}}, {4, {6.0, 4.0}}};
  Sweep free;
  free.run(e, sum_of(e));
  ASSERT_GT(free.best.gain, 0.0);
  const RecordingPenalty exact(free.best.gain), cheaper(free.best.gain - 1.0);
  Sweep charged;
  charged.run(e, sum_of(e), &exact);
  EXPECT_EQ(charged.best, BestSplit{});
  Sweep discounted;
  discounted.run(e, sum_of(e), &cheaper);
  EXPECT_EQ(discounted.set(), free.set());
  EXPECT_EQ(static_cast<float>(discounted.best.gain),
            static_cast<float>(free.best.gain) - static_cast<float>(free.best.gain - 1.0));
}

TEST(SweepCategorical, OfferKeepsAnEqualBestOfALowerFeature) {
  const std::vector<CategoryEntry> e = {{1, {-5.0, 4.0}}, {2, {6.0, 4.0}}};
  Sweep first;
  first.run(e, sum_of(e));
  BestSplit held = first.best;
  held.feature = 1;
  held.condition = SplitBin{7};
  Sweep again;
  again.best = held;
  again.run(e, sum_of(e));  // feature 3, same gain
  EXPECT_EQ(again.best, held);
}

TEST(ScoredCategorical, PrefixesInKeyOrderAndStrictImprovement) {
  using scoring::Candidate;
  const WeightParams w{1.0, 0.0, 0.0, 0.0};
  // Empty bins are dropped; the set keeps key (g / (h + lambda)) order.
  const std::vector<CategoryEntry> bins = {{8, {3.0, 2.0}}, {2, {0.0, 0.0}}, {5, {-6.0, 2.0}}, {6, {-2.0, 2.0}}};
  const GradStats total{-5.0, 6.0};
  Candidate c{&w, 0.0f, total, {}, 4, 0, false};
  BestSplit best;
  c.categorical(best, bins, nullptr);
  ASSERT_TRUE(std::holds_alternative<SplitCategories>(best.condition));
  EXPECT_EQ(std::get<SplitCategories>(best.condition).codes, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_FALSE(best.default_left);
  EXPECT_EQ(best.flags, 0);
  EXPECT_EQ(best.left, (GradStats{-8.0, 4.0}));
  // Unsmoothed, unconstrained: G^2/(H+lambda) per side, weights 0.
  EXPECT_DOUBLE_EQ(best.gain, 64.0 / 5.0 + 9.0 / 3.0);
  EXPECT_EQ(best.left_weight, 0.0);
  // A best that is not beaten by more than 1e-6 stays.
  BestSplit held;
  held.gain = best.gain - 5e-7;
  held.feature = 9;
  c.categorical(held, bins, nullptr);
  EXPECT_EQ(held.feature, 9u);
  // Monotone configuration: weights are stored and the order is enforced.
  Candidate dec{&w, 0.0f, total, {}, 4, -1, true};
  BestSplit mono;
  dec.categorical(mono, bins, nullptr);
  EXPECT_EQ(std::get<SplitCategories>(mono.condition).codes, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_DOUBLE_EQ(mono.left_weight, 8.0 / 5.0);
  EXPECT_DOUBLE_EQ(mono.right_weight, -1.0);
  EXPECT_DOUBLE_EQ(mono.gain, 64.0 / 5.0 + 3.0);
  Candidate inc{&w, 0.0f, total, {}, 4, 1, true};
  BestSplit none;
  inc.categorical(none, bins, nullptr);
  EXPECT_EQ(none, BestSplit{});
}

TEST(Smoothed, ScoreAndParentScore) {
  using scoring::Smoothed;
  const WeightParams w{1.0, 0.0, 0.0, 0.0};
  const Smoothed s{2.0, 10.0, 0.5, 1.0, 0.0};
  const auto r = s.score(w, 0, -4.0, 4.0, 2.0, 6.0, -1e300, 1e300);
  ASSERT_TRUE(r.valid);
  EXPECT_NEAR(r.left_weight, 0.7, 1e-15);
  EXPECT_NEAR(r.right_weight, -0.08928571428571427, 1e-15);
  EXPECT_NEAR(r.gain, 3.4513392857142857, 1e-13);
  EXPECT_FALSE(s.score(w, 1, -4.0, 4.0, 2.0, 6.0, -1e300, 1e300).valid);
  const auto bounded = s.score(w, 0, -4.0, 4.0, 2.0, 6.0, 0.0, 0.6);
  EXPECT_EQ(bounded.left_weight, 0.6);
  EXPECT_EQ(bounded.right_weight, 0.0);
  // A node lighter than min_child_weight has parent score 0.
  const WeightParams heavy{1.0, 0.0, 0.0, 20.0};
  EXPECT_EQ(Smoothed::make(heavy, 2.0, 10, 0.5, {-3.0, 10.0}).parent_score, 0.0);
  EXPECT_NE(Smoothed::make(w, 2.0, 10, 0.5, {-3.0, 10.0}).parent_score, 0.0);
}

}  // namespace
}  // namespace kelvara::tree::builder
