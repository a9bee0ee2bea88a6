// Reuse penalties: the run's record of used features, thresholds and category
// sets, the per-tree view over a bin index, and the penalties both charge.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "data/quantile.hpp"
#include "pool/pool.hpp"
#include "thread_fixtures.hpp"
#include "tree/regtree.hpp"
#include "tree/reuse.hpp"

namespace kelvara::tree {
namespace {

using Codes = std::vector<std::uint32_t>;

constexpr float kMissingOnly = -3.4028235e38f;

// Root on feature 1 at 0.5; its left child splits feature 2 by {3, 1, 3}, its
// right child feature 0 at the MissingOnly threshold.
RegTree sample_tree() {
  RegTree t = RegTree::single_leaf(0.0f, 1.0f);
  const auto [l, r] = t.expand(0, NodeSplit::numeric(1, true, 0.5f), 0, 1, 0, 1);
  const Codes cats = {3, 1, 3};
  t.expand(l, NodeSplit::categorical(2, false, cats), 0, 1, 0, 1);
  t.expand(r, NodeSplit::numeric(0, true, kMissingOnly), 0, 1, 0, 1);
  return t;
}

// Feature 0 numeric with cuts {0.5, 1, 2}, feature 1 categorical {0, 1}, feature
// 2 numeric {0.5, 3}: global bins 0-2, 3-4, 5-6.
data::HistCuts sample_cuts() {
  data::HistCuts cuts;
  cuts.cut_ptrs = {0, 3, 5, 7};
  cuts.cut_values = {0.5f, 1.0f, 2.0f, 0.0f, 1.0f, 0.5f, 3.0f};
  cuts.feature_types = {0, 1, 0};
  cuts.n_features = 3;
  return cuts;
}

TEST(ReuseSet, AbsentOnlyWhenBothPenaltiesAreZero) {
  EXPECT_FALSE(ReuseSet::from_params(4, {}, 0.0, 0.0).has_value());
  const auto only_threshold = ReuseSet::from_params(4, {}, 0.0, 0.25);
  ASSERT_TRUE(only_threshold.has_value());
  EXPECT_EQ(only_threshold->feature_penalty(), 0.0f);
  EXPECT_EQ(only_threshold->threshold_penalty(), 0.25f);
  // The penalties are kept narrowed to f32.
  EXPECT_EQ(ReuseSet::from_params(4, {}, 0.1, 0.0)->feature_penalty(), 0.1f);
}

TEST(ReuseSet, RecordsEverySplitOfTheGivenTrees) {
  RegTree second = RegTree::single_leaf(0.0f, 1.0f);
  second.expand(0, NodeSplit::numeric(1, false, -0.0f), 0, 1, 0, 1);  // -0 is a pattern of its own
  const std::vector<RegTree> trees = {sample_tree(), second, RegTree::single_leaf(1.0f, 1.0f)};
  const ReuseSet set = *ReuseSet::from_params(4, trees, 1.0, 0.5);
  EXPECT_EQ(set.used_features(), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(set.thresholds()[0], (std::set<std::uint32_t>{kMissingOnlyPattern}));
  EXPECT_EQ(set.thresholds()[1], (std::set<std::uint32_t>{std::bit_cast<std::uint32_t>(0.5f), 0x80000000u}));
  EXPECT_TRUE(set.thresholds()[2].empty());
  EXPECT_EQ(set.category_sets()[2], (CategorySets{{1, 3}}));
}

TEST(ReuseSet, CategoricalPenaltyByCanonicalSet) {
  const std::vector<RegTree> trees = {sample_tree()};
  const ReuseSet set = *ReuseSet::from_params(4, trees, 1.0, 0.25);
  struct Case {
    std::uint32_t feature;
    Codes codes;
    double penalty;
  };
  const Case cases[] = {
      {2, {1, 3}, 0.0},     {2, {3, 1, 3}, 0.0},  // the same set in another form
      {2, {1, 3, 5}, 0.25}, {2, {1}, 0.25},       // supersets and subsets are new
      {3, {1, 3}, 1.25},    {0, {4}, 0.25},       // an unused feature pays both
  };
  for (const Case& c : cases) EXPECT_EQ(set.categorical_penalty(c.feature, c.codes), c.penalty) << c.feature;
}

TEST(ReuseSet, ThresholdPenaltiesAndSplitsRecordedOneByOne) {
  // Feature 1 used at 0.5 by the sample tree; feature 3 never.
  const RegTree tree = sample_tree();
  auto set = ReuseSet::from_params(4, std::span(&tree, 1), 2.0, 0.5);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->threshold_split_penalty(1, 0.5f), 0.0f);
  EXPECT_EQ(set->threshold_split_penalty(1, 0.25f), 0.5f);
  EXPECT_EQ(set->threshold_split_penalty(1, -0.0f), 0.5f);  // by pattern, not by value
  EXPECT_EQ(set->threshold_split_penalty(3, 0.5f), 2.5f);
  set->record_threshold(3, 7.0f);
  EXPECT_EQ(set->threshold_split_penalty(3, 7.0f), 0.0f);
  EXPECT_EQ(set->threshold_split_penalty(3, 8.0f), 0.5f);
  set->record_categories(3, Codes{5, 1, 5});
  EXPECT_EQ(set->categorical_penalty(3, Codes{1, 5}), 0.0);
  EXPECT_THROW(set->record_threshold(4, 1.0f), std::logic_error);
  EXPECT_THROW((void)set->threshold_split_penalty(4, 1.0f), std::logic_error);
}

TEST(ReuseSet, FeaturesOutsideTheRecordAreBrokenInvariants) {
  RegTree t = RegTree::single_leaf(0.0f, 1.0f);
  t.expand(0, NodeSplit::numeric(4, true, 1.0f), 0, 1, 0, 1);
  auto set = *ReuseSet::from_params(4, {}, 1.0, 1.0);
  EXPECT_THROW(set.record_tree(t), std::logic_error);
  EXPECT_THROW((void)set.categorical_penalty(4, Codes{1}), std::logic_error);
  // A bin index over more features than the run's data.
  auto narrow = *ReuseSet::from_params(2, {}, 1.0, 1.0);
  EXPECT_THROW(HistReuse(narrow, sample_cuts()), std::logic_error);
}

TEST(HistReuse, MarksBinsWhoseCutHasTheExactPattern) {
  RegTree t = RegTree::single_leaf(0.0f, 1.0f);
  const auto [l, r] = t.expand(0, NodeSplit::numeric(0, true, 1.0f), 0, 1, 0, 1);
  t.expand(l, NodeSplit::numeric(2, true, std::nextafter(3.0f, 4.0f)), 0, 1, 0, 1);  // one ulp off the cut
  t.expand(r, NodeSplit::numeric(1, true, 1.0f), 0, 1, 0, 1);  // numeric threshold on a categorical feature
  const std::vector<RegTree> trees = {t, sample_tree()};
  const ReuseSet run = *ReuseSet::from_params(3, trees, 2.0, 0.5);
  const HistReuse view(run, sample_cuts());
  EXPECT_EQ(view.used_bins(), (std::vector<bool>{false, true, false, false, false, false, false}));
  EXPECT_EQ(view.missing_only_used(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(view.used_features(), run.used_features());
}

TEST(HistReuse, NumericPenalties) {
  const std::vector<RegTree> trees = {sample_tree()};  // uses feature 0 (MissingOnly), 1 (0.5), 2 (categories)
  const ReuseSet run = *ReuseSet::from_params(4, trees, 2.0, 0.5);
  data::HistCuts cuts = sample_cuts();
  cuts.feature_types = {0, 0, 0};
  cuts.cut_values[3] = 0.5f;  // feature 1's first cut is the used threshold
  const HistReuse view(run, cuts);
  EXPECT_EQ(view.bin_penalty(1, 3), 0.0f);
  EXPECT_EQ(view.bin_penalty(1, 4), 0.5f);
  EXPECT_EQ(view.missing_only_penalty(1), 0.5f);
  EXPECT_EQ(view.missing_only_penalty(0), 0.0f);
  EXPECT_EQ(view.bin_penalty(0, 0), 0.5f);
  // A feature never split pays both, MissingOnly included.
  EXPECT_EQ(view.bin_penalty(3, 6), 2.5f);
  EXPECT_EQ(view.missing_only_penalty(3), 2.5f);
  EXPECT_THROW((void)view.bin_penalty(0, 7), std::logic_error);
  EXPECT_THROW((void)view.missing_only_penalty(4), std::logic_error);
}

TEST(HistReuse, SplitsOfTheTreeMakeTheirConditionsFree) {
  const ReuseSet run = *ReuseSet::from_params(3, {}, 1.0, 0.25);
  HistReuse view(run, sample_cuts());
  EXPECT_EQ(view.bin_penalty(0, 1), 1.25f);
  view.record_bin(0, 1);
  EXPECT_EQ(view.bin_penalty(0, 1), 0.0f);
  EXPECT_EQ(view.bin_penalty(0, 2), 0.25f);
  EXPECT_EQ(view.missing_only_penalty(0), 0.25f);
  view.record_missing_only(2);
  EXPECT_EQ(view.missing_only_penalty(2), 0.0f);
  EXPECT_EQ(view.bin_penalty(2, 5), 0.25f);
  const Codes set = {5, 2, 2};
  EXPECT_EQ(view.categorical_penalty(1, set), 1.25);
  view.record_categories(1, set);
  EXPECT_EQ(view.categorical_penalty(1, Codes{2, 5}), 0.0);
  EXPECT_EQ(view.categorical_penalty(1, Codes{2}), 0.25);
  // The run's record is left as it was.
  EXPECT_EQ(run.used_features(), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(run.category_sets()[1].empty());
}

TEST(HistReuse, CategorySetsAreSharedSafelyAcrossThreads) {
  const ReuseSet run = *ReuseSet::from_params(3, {}, 1.0, 0.25);
  HistReuse view(run, sample_cuts());
  view.record_categories(1, Codes{0});  // the feature is marked before searches start
  pool::testing::on_threads(4, [&] {
    pool::for_chunks(64, 1, 0, [&](std::size_t b, std::size_t) {
      const auto code = static_cast<std::uint32_t>(b);
      view.record_categories(1, Codes{code, code + 100});
      EXPECT_EQ(view.categorical_penalty(1, Codes{code + 100, code}), 0.0);
    });
  });
  for (std::uint32_t c = 0; c < 64; ++c) EXPECT_EQ(view.categorical_penalty(1, Codes{c, c + 100}), 0.0);
  EXPECT_EQ(view.categorical_penalty(1, Codes{1, 2}), 0.25);
}

}  // namespace
}  // namespace kelvara::tree
