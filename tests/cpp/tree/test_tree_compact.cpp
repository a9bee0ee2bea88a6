/*
 * Tests CompactForest, the flat form of a RegTree forest. order_key turns floats into unsigned
 * keys that sort like the floats. build lays each tree out breadth first, and numeric splits are
 * stored so that their default child comes first. Numeric thresholds, categorical ranges in a
 * shared code array, vector-leaf runs and the symmetric slot table are each checked against the
 * RegTree they came from, either by exact fields or by walking values through both forms. The
 * remaining cases cover caching of the model's forest and the logic_error raised when a field does
 * not fit its encoding.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "model/forest_fixtures.hpp"
#include "model/model.hpp"
#include "model/model_fixtures.hpp"
#include "tree/compact.hpp"

namespace kelvara::tree {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Wraps one tree in a one-element span, so the result holds a single tree whose nodes start at
// index 0.
CompactForest build_one(const RegTree& t) { return CompactForest::build(std::span<const RegTree>(&t, 1)); }

// A root split on feature 0 at cond. The left child gets -1 and the right child gets 1, each with
// hessian 1, so the leaf value shows which side a value took.
RegTree numeric_stump(float cond, bool default_left) {
  RegTree t = RegTree::single_leaf(0.0f, 2.0f);
  t.expand(0, NodeSplit::numeric(0, default_left, cond), -1.0f, 1.0f, 1.0f, 1.0f);
  return t;
}

// The leaf value a value reaches through the compact nodes.
float compact_value(const CompactForest& f, float x) {
  // The walk returns a compact node index, and a scalar leaf's payload holds the float bits of its
  // value. The callback ignores the feature index because a stump only splits on feature 0.
  return std::bit_cast<float>(f.nodes[f.walk(0, [&](std::uint32_t) { return x; })].payload);
}

TEST(OrderKey, SortsLikeFloatsAndKeysNaNBelowEverything) {
  // The expected keys follow from the float bits. A positive float keeps its bits with the top bit
  // set, so 1.0f (0x3F800000) becomes 0xBF800000 and +inf (0x7F800000) becomes 0xFF800000, which
  // is kLeafThreshold. -inf (0xFF800000) has all bits inverted to give 0x007FFFFF. Both zeros
  // share 0x80000000, and NaN takes 0, below every number.
  EXPECT_EQ(order_key(kNaN), 0u);
  EXPECT_EQ(order_key(-kInf), 0x007FFFFFu);
  EXPECT_EQ(order_key(kInf), kLeafThreshold);
  EXPECT_EQ(order_key(-0.0f), order_key(0.0f));
  EXPECT_EQ(order_key(0.0f), 0x80000000u);
  EXPECT_EQ(order_key(1.0f), 0xBF800000u);
  const float xs[] = {-kInf, -3e38f, -1.0f, -1e-45f, 0.0f, 1e-45f, 1.0f, 3e38f, kInf};
  // Keys must rise strictly along the sorted list, including across the smallest subnormals on
  // either side of zero. Each key must also decode back to the same bits.
  for (std::size_t i = 1; i < std::size(xs); ++i) EXPECT_LT(order_key(xs[i - 1]), order_key(xs[i])) << xs[i];
  for (float x : xs)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(float_of_key(order_key(x))), std::bit_cast<std::uint32_t>(x));
  EXPECT_TRUE(std::isnan(float_of_key(0)));
}

TEST(CompactForest, NumericThresholdsKeepTheTreeRule) {
  // Default left at 1.0: threshold is the key of the float below 1.0.
  const CompactForest left = build_one(numeric_stump(1.0f, true));
  EXPECT_EQ(left.nodes[0].word, 0u);
  // 1.0 has key 0xBF800000, so the stored threshold is one below it. A key above the threshold
  // takes the second child: 1.0 goes right to 1. The float just below 1.0 has exactly the
  // threshold key, so it takes the first child, the left one, and gets -1.
  EXPECT_EQ(left.nodes[0].threshold, 0xBF7FFFFFu);
  EXPECT_EQ(compact_value(left, 1.0f), 1.0f);
  EXPECT_EQ(compact_value(left, 0.99999994f), -1.0f);

  // Split at 0: default left sends both zeros right; default right compares
  // -x with key(0.0 - 0.0) and sends both zeros right (its first child).
  const CompactForest zero_left = build_one(numeric_stump(0.0f, true));
  // 0x7FFFFFFE is the key of -1.4e-45, the largest negative float. Both zeros have key 0x80000000,
  // which lies above it, so they go right.
  EXPECT_EQ(zero_left.nodes[0].threshold, 0x7FFFFFFEu);
  const CompactForest zero_right = build_one(numeric_stump(0.0f, false));
  // With the negated flag, the step compares the key of -x. Both zeros negate to a key of
  // 0x80000000, which is not above the threshold, so they take the first child, here the right
  // one. -1.4e-45 negates to key 0x80000001 and takes the second child, the left one.
  EXPECT_EQ(zero_right.nodes[0].word, kNegatedFlag);
  EXPECT_EQ(zero_right.nodes[0].threshold, 0x80000000u);
  for (const CompactForest* f : {&zero_left, &zero_right}) {
    EXPECT_EQ(compact_value(*f, 0.0f), 1.0f);
    EXPECT_EQ(compact_value(*f, -0.0f), 1.0f);
    EXPECT_EQ(compact_value(*f, -1.4e-45f), -1.0f);
  }

  // Every value and every finite cut, both directions, missing included.
  const float values[] = {-kInf, -2.0f, -1e-45f, -0.0f, 0.0f, 1e-45f, 0.5f, 1.0f, 3e38f, kInf, kNaN};
  const float cuts[] = {-3e38f, -2.0f, -1e-45f, -0.0f, 0.0f, 1e-45f, 0.5f, 1.0f, 3e38f};
  for (float cut : cuts) {
    for (bool dl : {true, false}) {
      const RegTree t = numeric_stump(cut, dl);
      const CompactForest f = build_one(t);
      // predict_row is the reference for every pair of cut and direction. NaN is included, so
      // missing values must reach the default child through the compact form too.
      for (float x : values) {
        EXPECT_EQ(compact_value(f, x), t.predict_row(std::span<const float>(&x, 1))) << cut << " " << dl << " " << x;
      }
    }
  }
}

TEST(CompactForest, LayoutIsBreadthFirstWithTheDefaultChildFirst) {
  // Root default right: its right child comes first. Left child splits again.
  RegTree t = RegTree::single_leaf(0.0f, 4.0f);
  t.expand(0, NodeSplit::numeric(2, false, 0.5f), 0.0f, 2.0f, 7.0f, 2.0f);   // nodes 1, 2
  t.expand(1, NodeSplit::numeric(1, true, -0.5f), 3.0f, 1.0f, 4.0f, 1.0f);   // nodes 3, 4
  const CompactForest f = build_one(t);
  ASSERT_EQ(f.nodes.size(), 5u);
  // original_ids maps each compact index back to a RegTree node id. The root defaults right, so
  // its right child (2) comes before its left child (1). Node 1 defaults left, so its children 3
  // and 4 keep their order.
  EXPECT_EQ(f.original_ids, (std::vector<std::uint32_t>{0, 2, 1, 3, 4}));
  EXPECT_EQ(f.nodes[0].first_child, 1u);
  EXPECT_EQ(f.nodes[2].first_child, 3u);
  EXPECT_EQ(f.nodes[2].word, 1u << 5);
  for (std::uint32_t leaf : {1u, 3u, 4u}) {
    // Each leaf points at itself as its first child and has kLeafThreshold, the key of +inf, as
    // its threshold.
    EXPECT_EQ(f.nodes[leaf].first_child, leaf);
    EXPECT_EQ(f.nodes[leaf].threshold, kLeafThreshold);
    EXPECT_EQ(f.nodes[leaf].word, 0u);
  }
  EXPECT_EQ(std::bit_cast<float>(f.nodes[1].payload), 7.0f);
  ASSERT_EQ(f.trees.size(), 1u);
  // depth counts split levels. max_feature is the largest split feature, here 2 from the root.
  EXPECT_EQ(f.trees[0].depth, 2u);
  EXPECT_EQ(f.trees[0].max_feature, 2u);
  EXPECT_FALSE(f.trees[0].has_categorical);
  // One split per level and 4 slots for 3 leaves: a table, though the levels differ.
  ASSERT_TRUE(f.symmetric[0]);
  // Slot bits run from the root down. Slots 0 and 1 both start at compact node 1, which is a leaf,
  // so both hold it whatever the second bit is. Slots 2 and 3 pass through node 2 to its children
  // 3 and 4.
  EXPECT_EQ(f.symmetric[0]->leaf_ids, (std::vector<std::uint32_t>{1, 1, 3, 4}));
}

TEST(CompactForest, SingleLeafAndStump) {
  const CompactForest leaf = build_one(RegTree::single_leaf(2.5f, 1.0f));
  ASSERT_EQ(leaf.nodes.size(), 1u);
  // A lone leaf is its own first child at index 0, has depth and max_feature 0, and gets no table.
  EXPECT_EQ(leaf.nodes[0].first_child, 0u);
  EXPECT_EQ(std::bit_cast<float>(leaf.nodes[0].payload), 2.5f);
  EXPECT_EQ(leaf.trees[0].depth, 0u);
  EXPECT_EQ(leaf.trees[0].max_feature, 0u);
  EXPECT_FALSE(leaf.symmetric[0]);
  // A stump gets no table either.
  EXPECT_FALSE(build_one(numeric_stump(1.0f, true)).symmetric[0]);
}

TEST(CompactForest, CategoricalRangesAreRebasedPerTree) {
  const std::uint32_t first_codes[] = {1, 2, 3};
  const std::uint32_t second_codes[] = {4, 9};
  std::vector<RegTree> trees(2, RegTree::single_leaf(0.0f, 1.0f));
  trees[0].expand(0, NodeSplit::categorical(0, false, first_codes), 1.0f, 1.0f, 2.0f, 1.0f);
  trees[1].expand(0, NodeSplit::categorical(1, true, second_codes), 3.0f, 1.0f, 4.0f, 1.0f);
  const CompactForest f = CompactForest::build(trees);
  // Each tree's codes are appended to one shared array. The first tree holds offsets 0 to 3 and
  // the second holds 3 to 5.
  EXPECT_EQ(f.categories, (std::vector<std::uint32_t>{1, 2, 3, 4, 9}));
  const CNode& second = f.nodes[f.trees[1].root];
  // The second tree's threshold is its range start in the shared array, 3, not 0. Its payload uses
  // the range end, 5, where the first tree's uses 3. The added 2 appears only for the default-left
  // split.
  EXPECT_EQ(second.threshold, 3u);
  EXPECT_EQ(second.payload, 5u * 4 + 2 + 1);
  EXPECT_EQ(f.nodes[0].payload, 3u * 4 + 0 + 1);
  EXPECT_TRUE(f.trees[1].has_categorical);
  // 9.7 and 3.0 reach different children. NaN goes to the first child for the default-left split
  // and to the second child for the default-right one.
  EXPECT_EQ(f.step(second, 9.7f), second.first_child);
  EXPECT_EQ(f.step(second, 3.0f), second.first_child + 1);
  EXPECT_EQ(f.step(second, kNaN), second.first_child);          // default left
  EXPECT_EQ(f.step(f.nodes[0], kNaN), f.nodes[0].first_child + 1);  // default right
}

TEST(CompactForest, VectorLeavesGetRunsInEmissionOrder) {
  // The third argument gives two outputs per leaf. leaf_vectors holds two floats per node in
  // RegTree order, starting with the root's unused pair.
  RegTree t = RegTree::single_leaf(0.0f, 2.0f, 2);
  t.expand(0, NodeSplit::numeric(0, false, 0.5f), 0.0f, 1.0f, 0.0f, 1.0f);
  t.leaf_vectors = {0, 0, 1, 2, 3, 4};  // node 1: (1, 2), node 2: (3, 4)
  const CompactForest f = build_one(t);
  // The root defaults right, so RegTree node 2 is emitted first and its pair (3, 4) opens
  // leaf_values. Each leaf's payload is the offset of its run: 0 and 2.
  EXPECT_EQ(f.leaf_values, (std::vector<float>{3, 4, 1, 2}));  // right child first
  EXPECT_EQ(f.nodes[1].payload, 0u);
  EXPECT_EQ(f.nodes[2].payload, 2u);
}

// A complete tree of `depth` levels splitting every level on feature l at l.
RegTree symmetric(std::size_t depth) {
  RegTree t = RegTree::single_leaf(0.0f, 1.0f);
  std::vector<std::size_t> level{0};
  for (std::size_t l = 0; l < depth; ++l) {
    std::vector<std::size_t> next;
    for (std::size_t n : level) {
      // Every node of the current level splits with default left, and its children get values 2n+1
      // and 2n+2 and form the next level. A depth d therefore gives 2^d leaves.
      auto [a, b] = t.expand(n, NodeSplit::numeric(static_cast<std::uint32_t>(l % 3), true, static_cast<float>(l)),
                             static_cast<float>(2 * n + 1), 1.0f, static_cast<float>(2 * n + 2), 1.0f);
      next.push_back(a);
      next.push_back(b);
    }
    level = std::move(next);
  }
  return t;
}

TEST(SymmetricTable, CompleteSymmetricTreesGetATable) {
  const RegTree t = symmetric(3);
  const CompactForest f = build_one(t);
  ASSERT_TRUE(f.symmetric[0]);
  const SymmetricTree& s = *f.symmetric[0];
  EXPECT_EQ(s.levels.size(), 3u);
  ASSERT_EQ(s.leaf_ids.size(), 8u);
  // Slot m follows the bits of m from the root down.
  for (std::uint32_t m = 0; m < 8; ++m) {
    std::uint32_t c = 0;
    // Walks from the root, using bit l of m as the child offset at each level; this is the path
    // the table slot stands for.
    for (int l = 2; l >= 0; --l) c = f.nodes[c].first_child + ((m >> l) & 1u);
    EXPECT_EQ(s.leaf_ids[m], c);
    // leaf_words mirror the leaf payloads, so a table lookup yields the leaf value without
    // visiting the nodes.
    EXPECT_EQ(s.leaf_words[m], f.nodes[c].payload);
  }

  RegTree flipped = symmetric(3);
  // RegTree node 4 is a child of node 1 at depth 2. Changing only its default direction makes the
  // last level differ, and that is enough to lose the table.
  flipped.nodes[4].default_left = false;  // one node of the last level
  EXPECT_FALSE(build_one(flipped).symmetric[0]);
}

// A symmetric chain: each level splits the same way; only the first child of
// each level goes on until `depth` levels, plus `extra` leaves split at the end.
RegTree symmetric_chain(std::size_t depth) {
  RegTree t = RegTree::single_leaf(0.0f, 1.0f);
  std::size_t n = 0;
  for (std::size_t l = 0; l < depth; ++l) {
    // Following .first keeps splitting the left child, each level at threshold l, so depth levels
    // leave depth + 1 leaves.
    n = t.expand(n, NodeSplit::numeric(0, true, static_cast<float>(l)), 1.0f, 1.0f, 2.0f, 1.0f).first;
  }
  return t;
}

TEST(SymmetricTable, SlotsPerLeafAndLevelLimits) {
  // Depth 5: 7 leaves make 28 < 32 slots x 1/4, 8 leaves are enough.
  RegTree seven = symmetric_chain(5);  // 6 leaves
  // Node 2 is the root's right child, a leaf at depth 1. Splitting it at 1.0 with default left
  // matches the chain's level-1 split.
  seven.expand(2, NodeSplit::numeric(0, true, 1.0f), 0.0f, 1.0f, 0.0f, 1.0f);  // level-2 node splits like level 1
  EXPECT_EQ(std::count_if(seven.nodes.begin(), seven.nodes.end(), [](const Node& n) { return n.is_leaf(); }), 7);
  // Depth 5 gives 32 slots, and 7 leaves times 4 is only 28, so there is no table.
  EXPECT_FALSE(build_one(seven).symmetric[0]);
  RegTree eight = seven;
  const std::size_t last = eight.nodes.size() - 1;  // a level-2 leaf
  // The last node is node 2's right child, at depth 2. Splitting it at 2.0 matches the chain's
  // level-2 split and brings the count to 8 leaves, and 8 times 4 reaches 32.
  eight.expand(last, NodeSplit::numeric(0, true, 2.0f), 0.0f, 1.0f, 0.0f, 1.0f);
  const CompactForest f8 = build_one(eight);
  ASSERT_TRUE(f8.symmetric[0]);
  EXPECT_EQ(f8.symmetric[0]->leaf_ids.size(), 32u);

  // A complete depth-16 tree fills all 65536 slots. Depth 17 is refused, and the depth-16 chain
  // has only 17 leaves for its 65536 slots.
  const CompactForest full16 = build_one(symmetric(16));
  ASSERT_TRUE(full16.symmetric[0]);
  EXPECT_EQ(full16.symmetric[0]->leaf_ids.size(), 65536u);
  EXPECT_FALSE(build_one(symmetric(17)).symmetric[0]);
  EXPECT_FALSE(build_one(symmetric_chain(16)).symmetric[0]);
}

TEST(CompactForest, ModelBuildsOnceAndRebuildsAfterTreesChange) {
  model::BoostedModel m = testing::scalar_model(3);
  // While the trees are unchanged, compact_forest returns the same pointer, so the forest is built
  // only once.
  const auto first = m.compact_forest();
  EXPECT_EQ(m.compact_forest(), first);
  EXPECT_EQ(first->trees.size(), 3u);
  m.push_tree_weighted(testing::stump(1, 5.0f, 6.0f), 1.0f);
  const auto second = m.compact_forest();
  // Pushing a tree gives a new forest. The fourth tree's root is at index 9, after the nodes of
  // the first three trees in the shared array.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->trees.size(), 4u);
  EXPECT_EQ(second->trees[3].root, 9u);
}

TEST(CompactForest, EncodingOverflowsAreBrokenInvariants) {
  RegTree wide_feature = numeric_stump(1.0f, true);
  // A feature index of 2^27 does not fit the node word, and build reports it as logic_error. A
  // default RegTree{} throws as well.
  wide_feature.nodes[0].split_feature = 1u << 27;
  EXPECT_THROW(build_one(wide_feature), std::logic_error);
  const std::uint32_t codes[] = {1};
  RegTree cats = RegTree::single_leaf(0.0f, 1.0f);
  cats.expand(0, NodeSplit::categorical(0, true, codes), 0.0f, 1.0f, 0.0f, 1.0f);
  cats.nodes[0].cat_end = 1u << 30;  // the encoding limit is tested before the range
  EXPECT_THROW(build_one(cats), std::logic_error);
  EXPECT_THROW(build_one(RegTree{}), std::logic_error);
}

TEST(CompactForest, RandomTreesWalkLikeTheirRegTrees) {
  std::mt19937 gen(11);
  testing::TreeShape shape;
  shape.categorical = {false, true, false, false, true, false};
  shape.max_depth = 7;
  const auto values = testing::random_values(gen, 200, shape);
  // Twenty random trees are walked with the same 200 rows of 6 features, two of them categorical.
  // Mapping each compact leaf through original_ids must give the node that RegTree::walk reaches.
  for (int i = 0; i < 20; ++i) {
    const RegTree t = testing::random_tree(gen, shape);
    const CompactForest f = build_one(t);
    for (std::size_t r = 0; r < 200; ++r) {
      const std::span<const float> row(values.data() + r * 6, 6);
      const std::uint32_t leaf = f.walk(0, [&](std::uint32_t feat) { return row[feat]; });
      EXPECT_EQ(f.original_ids[leaf], t.walk(DenseRow{row}));
    }
  }
}

}  // namespace
}  // namespace kelvara::tree
