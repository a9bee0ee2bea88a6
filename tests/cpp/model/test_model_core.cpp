/*
 * Checks how a BoostedModel splits its flat tree list into boosting rounds and outputs, and how
 * explicit per-tree weights are created, resized and judged. It also covers what with_trees
 * carries into a copy, how OnceCache builds its value lazily, and how feature importance is summed
 * per feature. Every test builds its model from the fixture helpers scalar_model and stump, or
 * sets the fields by hand, and then only queries it, so no test depends on another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "model/model.hpp"
#include "model_fixtures.hpp"

namespace kelvara::model {
namespace {

using testing::scalar_model;
using testing::stump;

TEST(ModelLayout, ScalarTreesFeedOutputsInBlocksOfParallelTrees) {
  // The arguments are rounds, outputs and parallel trees, giving 2 * 2 * 3 = 12 trees and 6 per
  // round; within a round each output owns a block of 3, so tree 7 sits at 7 % 6 = 1, and 1 / 3 =
  // 0 is output 0, while tree 4 gives 4 / 3 = 1.
  const BoostedModel m = scalar_model(2, 2, 3);
  ASSERT_EQ(m.trees().size(), 12u);
  EXPECT_EQ(m.trees_per_iteration(), 6u);
  EXPECT_EQ(m.num_boost_rounds(), 2u);
  EXPECT_EQ(m.output_of_tree(7), 0u);
  EXPECT_EQ(m.output_of_tree(4), 1u);
}

TEST(ModelLayout, VectorLeafModelIteratesOverParallelTrees) {
  BoostedModel m;
  m.n_outputs = 4;
  m.num_parallel_tree = 1;
  // Each tree carries a leaf vector of width 4 covering all four outputs, so one tree makes a
  // round and the 5 trees are 5 rounds.
  std::vector<tree::RegTree> trees(5, tree::RegTree::single_leaf(0.0f, 1.0f, 4));
  m.set_trees(std::move(trees));
  EXPECT_TRUE(m.is_vector_leaf());
  EXPECT_EQ(m.trees_per_iteration(), 1u);
  EXPECT_EQ(m.num_boost_rounds(), 5u);
}

TEST(ModelLayout, EffectiveTreesFollowTheBestIteration) {
  BoostedModel m = scalar_model(5, 2, 2);  // T = 4, 20 trees
  EXPECT_EQ(m.effective_num_trees(), 20u);
  // Rounds 0 and 1 are kept, 2 rounds * 4 trees per round = 8; a best iteration past the last
  // round, even the largest size_t, counts all 20 trees rather than wrapping.
  m.best_iteration = 1;
  EXPECT_EQ(m.effective_num_trees(), 8u);
  m.best_iteration = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(m.effective_num_trees(), 20u);
}

TEST(ModelLayout, IterationSizeOverflowIsRefused) {
  // 2 outputs * 2^62 = 2^63 still fits in a 64-bit size_t, while 2 * 2^63 = 2^64 does not, so only
  // the second call is refused.
  EXPECT_TRUE(BoostedModel::check_iteration_size(2, std::size_t{1} << 62).has_value());
  const auto err = BoostedModel::check_iteration_size(2, std::size_t{1} << 63);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(),
            "invalid parameter `num_parallel_tree`: 9223372036854775808 parallel trees for 2 outputs overflow the "
            "trees per iteration");
}

TEST(ModelWeights, WeightedPushMaterialisesEarlierWeights) {
  BoostedModel m = scalar_model(3);
  // The three earlier trees had no explicit weights; pushing a weighted tree gives them an
  // explicit 1.0 each before appending 0.25.
  m.push_tree_weighted(stump(0, 1, 2), 0.25f);
  ASSERT_TRUE(m.tree_weights.is_explicit());
  EXPECT_EQ(m.tree_weights.values(), (std::vector<float>{1.0f, 1.0f, 1.0f, 0.25f}));
  EXPECT_TRUE(m.has_non_unit_tree_weights());

  BoostedModel empty;
  empty.push_tree_weighted(stump(0, 1, 2), 0.5f);
  EXPECT_EQ(empty.tree_weights.values(), std::vector<float>{0.5f});
}

TEST(ModelWeights, MaterialiseResizesOrStaysAbsent) {
  TreeWeights absent;
  // Materialising to zero trees keeps the weights absent; from absent, a count fills unit weights,
  // and an explicit list is cut down to the count.
  absent.materialize(0);
  EXPECT_FALSE(absent.is_explicit());
  absent.materialize(2);
  EXPECT_EQ(absent.values(), (std::vector<float>{1.0f, 1.0f}));
  TreeWeights some(std::vector<float>{0.5f, 0.25f, 2.0f});
  some.materialize(2);
  EXPECT_EQ(some.values(), (std::vector<float>{0.5f, 0.25f}));
}

TEST(ModelWeights, NonUnitWeightsNeedTrees) {
  BoostedModel m;
  // A weight counts only while a tree stands at its index, so a weight on a model with no trees,
  // or one past the last tree, is ignored.
  m.tree_weights = TreeWeights(std::vector<float>{2.0f});
  EXPECT_FALSE(m.has_non_unit_tree_weights());
  BoostedModel n = scalar_model(2);
  n.tree_weights = TreeWeights(std::vector<float>{1.0f, 1.0f, 3.0f});  // beyond the tree count
  EXPECT_FALSE(n.has_non_unit_tree_weights());
  // NaN is not equal to 1.0, so it counts as a non-unit weight.
  n.tree_weights = TreeWeights(std::vector<float>{1.0f, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_TRUE(n.has_non_unit_tree_weights());
}

TEST(ModelCopies, WithTreesKeepsOnlyTheLayout) {
  BoostedModel m = scalar_model(2, 2);
  m.best_iteration = 0;
  m.tree_weights = TreeWeights(std::vector<float>(4, 0.5f));
  m.boulevard.emplace();
  m.ebm.emplace();
  m.max_delta_step = 0.7;
  // The copy keeps the intercepts, output count and max_delta_step, and drops the best iteration,
  // weights, boulevard, ebm, shrinkage and linear parts, as checked at the end.
  const BoostedModel copy = m.with_trees({stump(1, 3, 4), stump(2, 5, 6)});
  EXPECT_EQ(copy.trees().size(), 2u);
  // The given stumps, in order: feature and leaves of each.
  for (std::size_t t = 0; t < std::min<std::size_t>(copy.trees().size(), 2); ++t) {
    const auto& nodes = copy.trees()[t].nodes;
    ASSERT_EQ(nodes.size(), 3u) << t;
    EXPECT_EQ(nodes[0].split_feature, t + 1) << t;
    // stump(f, l, r) splits on feature f with leaves l and r, so tree t has feature t + 1 and
    // leaves 3 + 2t and 4 + 2t.
    EXPECT_EQ(nodes[static_cast<std::size_t>(nodes[0].left)].leaf_value, 3.0f + 2.0f * static_cast<float>(t)) << t;
    EXPECT_EQ(nodes[static_cast<std::size_t>(nodes[0].right)].leaf_value, 4.0f + 2.0f * static_cast<float>(t)) << t;
  }
  EXPECT_EQ(copy.base_score, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(copy.base_score, m.base_score);
  EXPECT_EQ(copy.n_outputs, 2u);
  EXPECT_EQ(copy.max_delta_step, 0.7);
  EXPECT_FALSE(copy.best_iteration || copy.tree_weights.is_explicit() || copy.boulevard || copy.ebm || copy.shrinkage ||
               copy.linear);
}

TEST(ModelCache, BuildsOnceCopiesStartEmptyFailedBuildsRetry) {
  int builds = 0;
  auto build = [&] {
    ++builds;
    return 7;
  };
  OnceCache<int> cache;
  EXPECT_EQ(*cache.get_or_build(build), 7);
  EXPECT_EQ(*cache.get_or_build(build), 7);
  EXPECT_EQ(builds, 1);
  // Copying a cache does not carry its built value, so the copy builds on its own first use.
  const OnceCache<int> copied = cache;
  EXPECT_FALSE(copied.is_built());
  cache.reset();
  EXPECT_FALSE(cache.is_built());
  // A build that throws leaves the cache unbuilt, so the next get_or_build tries again.
  EXPECT_THROW(cache.get_or_build([]() -> int { throw std::logic_error("boom"); }), std::logic_error);
  EXPECT_FALSE(cache.is_built());
}

TEST(ModelImportance, EachType) {
  BoostedModel m;
  m.n_features = 5;
  // The last two arguments are each split's gain and cover. Feature 3 splits twice with gains 2
  // and 4 and covers 8 and 2, so its weight is 2, gain the mean 3, total gain 6, cover 5 and total
  // cover 10. Features that never split have no entry in the map.
  m.set_trees({stump(3, 0, 0, 2.0f, 8.0f), stump(3, 0, 0, 4.0f, 2.0f), stump(1, 0, 0, 0.5f, 1.0f)});
  struct Case {
    ImportanceType type;
    std::map<std::size_t, double> expected;
  };
  const Case cases[] = {
      {ImportanceType::Weight, {{1, 1.0}, {3, 2.0}}},      {ImportanceType::Gain, {{1, 0.5}, {3, 3.0}}},
      {ImportanceType::TotalGain, {{1, 0.5}, {3, 6.0}}},   {ImportanceType::Cover, {{1, 1.0}, {3, 5.0}}},
      {ImportanceType::TotalCover, {{1, 1.0}, {3, 10.0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(m.feature_importance(c.type), c.expected) << static_cast<int>(c.type);
  EXPECT_TRUE(BoostedModel().feature_importance(ImportanceType::Gain).empty());
}

TEST(ModelImportance, NamesInStoredOrder) {
  // Names match only in their stored lowercase form, so "Gain" is refused.
  EXPECT_EQ(importance_type_from_name("total_cover"), ImportanceType::TotalCover);
  EXPECT_EQ(importance_type_from_name("weight"), ImportanceType::Weight);
  EXPECT_FALSE(importance_type_from_name("Gain"));
}

}  // namespace
}  // namespace kelvara::model
