/*
 * Checks RegTree evaluation, growth, leaf scaling and the structural check. Rows pass through
 * numeric and categorical splits and take the default side when missing, whether read from a
 * vector, a reader callback or a DMatrix. Category codes, vector leaves and linear leaves are
 * covered too. `numeric_then_categorical` builds the five-node tree most tests use, and the
 * asserts in it fix its node ids. `structural_fault` must report the first broken rule as an exact
 * message, and `is_valid_for_features` must agree with it. Pruned slots, file-ordered nodes and
 * the unchecked conversion are also covered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include "data/dmatrix.hpp"
#include "tree/regtree.hpp"

namespace kelvara::tree {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Root splits feature 0 at 1.0; its left child splits feature 1 on the
// categories {2, 5}; leaves are 10 (cat left), 20 (cat right), 30 (root right).
RegTree numeric_then_categorical(bool root_default_left, bool cat_default_left) {
  // single_leaf takes the root's leaf value and hessian sum; expand then adds two children at the
  // end of the node list and returns their ids.
  RegTree tree = RegTree::single_leaf(0.0f, 8.0f);
  // The arguments after the split are the left leaf value, left hessian, right leaf value and
  // right hessian, as the grow test below confirms.
  auto [l, r] = tree.expand(0, NodeSplit::numeric(0, root_default_left, 1.0f), 0.0f, 5.0f, 30.0f, 3.0f);
  const std::uint32_t codes[] = {2, 5};
  // Expanding node 1 appends nodes 3 and 4, so the tree reads: 0 root, 1 category split, 2, 3 and
  // 4 leaves.
  auto [ll, lr] = tree.expand(l, NodeSplit::categorical(1, cat_default_left, codes), 10.0f, 2.0f, 20.0f, 3.0f);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(ll, 3u);
  EXPECT_EQ(lr, 4u);
  return tree;
}

TEST(RegTreeEval, NumericAndCategoricalBranches) {
  const RegTree tree = numeric_then_categorical(true, false);
  struct Case {
    std::vector<float> row;
    float expected;
  };
  const Case cases[] = {
      {{0.5f, 2.0f}, 10.0f},         // left, category 2 in the set
      {{0.5f, 3.0f}, 20.0f},         // category 3 not in the set
      {{0.5f, 5.9f}, 10.0f},         // 5.9 tests category 5
      {{0.5f, -3.0f}, 20.0f},        // negative values test category 0
      {{1.0f, 2.0f}, 30.0f},         // equality goes right
      {{0.99999994f, 2.0f}, 10.0f},  // the float just below the threshold goes left
      {{1e30f, 2.0f}, 30.0f},
  };
  // A value below 1.0 goes left at the root, and a category code in {2, 5} goes left at node 1.
  for (const auto& c : cases) EXPECT_EQ(tree.predict_row(c.row), c.expected) << c.row[0] << ", " << c.row[1];
}

TEST(RegTreeEval, MissingValuesFollowTheDefaultDirection) {
  struct Case {
    bool root_left, cat_left;
    std::vector<float> row;
    float expected;
  };
  // With {0.5, NaN} the root goes left, and the missing category follows cat_left = false to 20.
  const Case cases[] = {
      {true, true, {kNaN, kNaN}, 10.0f},  {true, false, {kNaN, kNaN}, 20.0f},
      {false, true, {kNaN, kNaN}, 30.0f}, {false, false, {0.5f, kNaN}, 20.0f},
      {true, true, {0.5f}, 10.0f},  // features past the row's end are missing
      {false, true, {}, 30.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numeric_then_categorical(c.root_left, c.cat_left).predict_row(c.row), c.expected);
  }
}

TEST(RegTreeEval, RowReaderCallback) {
  const RegTree tree = numeric_then_categorical(true, false);
  int reads = 0;
  // Each visited split reads its feature once. Feature 0 is 0.0 and goes left; feature 1 is
  // missing and goes right. That gives two reads and leaf 20.
  auto reader = [&](std::uint32_t f) -> std::optional<float> {
    ++reads;
    return f == 0 ? std::optional<float>(0.0f) : std::nullopt;
  };
  EXPECT_EQ(tree.predict_row(reader), 20.0f);
  EXPECT_EQ(reads, 2);
}

TEST(RegTreeEval, DataMatrixRowsUseItsMissingCells) {
  const RegTree tree = numeric_then_categorical(false, true);
  // Dense with -1 as the marker: -1 is missing, NaN-free values are present.
  const float dense_values[] = {0.5f, 2.0f, 0.5f, -1.0f, -1.0f, 3.0f, 1.0f, 5.0f};
  const auto dense = data::DMatrix::from_dense_with_missing(dense_values, 4, 2, -1.0f);
  ASSERT_TRUE(dense);
  const float dense_expected[] = {10.0f, 10.0f, 30.0f, 30.0f};
  for (std::uint64_t r = 0; r < 4; ++r) EXPECT_EQ(tree.predict_row(*dense, r), dense_expected[r]) << r;
  // A row past the end reads every cell as missing.
  EXPECT_EQ(tree.predict_row(*dense, 4), 30.0f);

  // Sparse: absent cells are missing; row 0 holds only feature 1, row 1 only feature 0.
  const auto sparse = data::DMatrix::from_csr({0, 1, 2, 4}, {1, 0, 1, 0}, {2.0f, 0.5f, 3.0f, 0.25f}, 2);
  ASSERT_TRUE(sparse);
  const float sparse_expected[] = {30.0f, 10.0f, 20.0f};
  for (std::uint64_t r = 0; r < 3; ++r) EXPECT_EQ(tree.predict_row(*sparse, r), sparse_expected[r]) << r;
}

TEST(RegTreeEval, CategoryCodesSaturate) {
  // Codes truncate toward zero, negatives give 0, and 2^32 or more saturates. 4294967040 is the
  // largest float below 2^32 and converts exactly.
  EXPECT_EQ(category_code(2.7f), 2u);
  EXPECT_EQ(category_code(0.9f), 0u);
  EXPECT_EQ(category_code(-3.0f), 0u);
  EXPECT_EQ(category_code(4294967296.0f), 0xFFFFFFFFu);
  EXPECT_EQ(category_code(1e38f), 0xFFFFFFFFu);
  EXPECT_EQ(category_code(4294967040.0f), 4294967040u);
}

TEST(RegTreeEval, CategoryMembershipAcrossVectorBlocksAndTail) {
  // The set holds the 37 codes 100 to 136, and the loop runs from below to above it.
  std::vector<std::uint32_t> set(37);
  std::iota(set.begin(), set.end(), 100u);
  for (std::uint32_t code = 95; code < 142; ++code) {
    EXPECT_EQ(contains_category(set, code), code >= 100 && code < 137) << code;
  }
  // An empty set contains no code.
  EXPECT_FALSE(contains_category({}, 0));
}

TEST(RegTreeEval, VectorLeaves) {
  // The third argument gives three floats per node, so after one expand leaf_vectors holds 3 * 3 =
  // 9 values.
  RegTree tree = RegTree::single_leaf(0.0f, 4.0f, 3);
  auto [l, r] = tree.expand(0, NodeSplit::numeric(2, false, -1.5f), 0.0f, 2.0f, 0.0f, 2.0f);
  ASSERT_EQ(tree.leaf_vectors.size(), 9u);
  const float left[] = {1.0f, 2.0f, 3.0f};
  const float right[] = {-1.0f, -2.0f, -3.0f};
  // Node n's vector occupies [n * 3, n * 3 + 3).
  std::copy(std::begin(left), std::end(left), tree.leaf_vectors.begin() + l * 3);
  std::copy(std::begin(right), std::end(right), tree.leaf_vectors.begin() + r * 3);
  ASSERT_TRUE(tree.is_valid_for_features(3));

  const std::vector<float> low{0, 0, -2.0f}, missing{0, 0, kNaN}, high{0, 0, -1.5f};
  // -2 is below -1.5 and goes left; NaN follows default_left = false; -1.5 equals the threshold
  // and goes right.
  EXPECT_EQ(tree.walk(DenseRow{low}), l);
  EXPECT_EQ(tree.walk(DenseRow{missing}), r);
  EXPECT_EQ(tree.walk(DenseRow{high}), r);
  const auto vec = tree.leaf_vector(tree.walk(DenseRow{low}));
  EXPECT_EQ(std::vector<float>(vec.begin(), vec.end()), std::vector<float>(std::begin(left), std::end(left)));
}

RegTree linear_stump() {
  RegTree tree = RegTree::single_leaf(0.0f, 2.0f);
  tree.expand(0, NodeSplit::numeric(0, true, 0.0f), 7.0f, 1.0f, 9.0f, 1.0f);
  // Node 1: 0.5 + 2*x1 - x2; node 2: no terms, intercept 4.
  tree.linear = LinearLeaves{{0, 0, 2, 2}, {0.0, 0.5, 4.0}, {1, 2}, {2.0, -1.0}};
  return tree;
}

TEST(RegTreeEval, LinearLeaves) {
  const RegTree tree = linear_stump();
  ASSERT_TRUE(tree.is_valid_for_features(3));
  const float x1 = 0.1f, x2 = 0.3f;
  // The expected value is summed in double and only then rounded to float, so the comparison is
  // exact.
  const double expected = 0.5 + 2.0 * static_cast<double>(x1) + -1.0 * static_cast<double>(x2);
  // x0 = -1 is below 0, so the row reaches node 1's linear model.
  EXPECT_EQ(tree.predict_row(std::vector<float>{-1.0f, x1, x2}), static_cast<float>(expected));
  // One missing term feature: the leaf's constant value.
  EXPECT_EQ(tree.predict_row(std::vector<float>{-1.0f, x1, kNaN}), 7.0f);
  // An empty term range gives the intercept, not the leaf value.
  EXPECT_EQ(tree.predict_row(std::vector<float>{1.0f, kNaN, kNaN}), 4.0f);
}

TEST(RegTreeGrow, ExpandGivesFreshLeavesAndKeepsTheParent) {
  RegTree tree = RegTree::single_leaf(0.25f, 6.0f);
  const auto [l, r] = tree.expand(0, NodeSplit::numeric(4, false, 2.5f), 1.0f, 2.0f, 3.0f, 4.0f);
  // The two new children take the next ids after the root.
  EXPECT_EQ(l, 1u);
  EXPECT_EQ(r, 2u);
  const Node& root = tree.nodes[0];
  EXPECT_EQ(root.leaf_value, 0.25f);
  EXPECT_EQ(root.sum_hess, 6.0f);
  EXPECT_EQ(root.split_feature, 4u);
  EXPECT_FALSE(root.default_left);
  EXPECT_EQ(root.split_cond, 2.5f);
  for (std::uint32_t c : {l, r}) {
    const Node& child = tree.nodes[c];
    // Fresh children default to going left, hold no gain or links, and are not categorical.
    EXPECT_TRUE(child.default_left);
    EXPECT_EQ(child.split_gain, 0.0f);
    EXPECT_EQ(child.left, -1);
    EXPECT_EQ(child.right, -1);
    EXPECT_FALSE(child.is_categorical);
  }
  EXPECT_EQ(tree.nodes[1].leaf_value, 1.0f);
  EXPECT_EQ(tree.nodes[2].sum_hess, 4.0f);
}

TEST(RegTreeGrow, EmptyCategoryListIsRefusedByTheCheck) {
  RegTree tree = RegTree::single_leaf(0.0f, 1.0f);
  // expand accepts an empty category list; only the check refuses it.
  tree.expand(0, NodeSplit::categorical(0, true, {}), 0.0f, 0.0f, 0.0f, 0.0f);
  EXPECT_TRUE(tree.nodes[0].is_categorical);
  EXPECT_EQ(tree.nodes[0].cat_begin, tree.nodes[0].cat_end);
  EXPECT_FALSE(tree.is_valid_for_features(1));
}

TEST(RegTreeGrow, ExpandOfAMissingNodeIsABrokenInvariant) {
  RegTree tree = RegTree::single_leaf(0.0f, 1.0f);
  // Expanding a node the tree lacks, or predicting with a tree that has no nodes, must throw
  // logic_error.
  EXPECT_THROW(tree.expand(3, NodeSplit::numeric(0, true, 0.0f), 0, 0, 0, 0), std::logic_error);
  EXPECT_THROW(RegTree().predict_row(std::vector<float>{}), std::logic_error);
}

TEST(RegTreeScale, LeavesOnly) {
  RegTree scalar = numeric_then_categorical(true, true);
  scalar.nodes[0].leaf_value = 8.0f;
  scalar.scale_leaves(0.5f);
  // Only leaves scale: 30 becomes 15, 10 becomes 5 and 20 becomes 10.
  EXPECT_EQ(scalar.nodes[0].leaf_value, 8.0f);  // internal nodes keep their value
  EXPECT_EQ(scalar.nodes[2].leaf_value, 15.0f);
  EXPECT_EQ(scalar.nodes[3].leaf_value, 5.0f);
  EXPECT_EQ(scalar.nodes[4].leaf_value, 10.0f);

  RegTree vec = RegTree::single_leaf(0.0f, 1.0f, 2);
  vec.expand(0, NodeSplit::numeric(0, true, 0.0f), 0, 0, 0, 0);
  // Two values for each of three nodes. The root's pair {6, 6} is internal and stays; the leaf
  // pairs are halved.
  vec.leaf_vectors = {6, 6, 2, 4, -8, 1};
  vec.scale_leaves(0.5f);
  EXPECT_EQ(vec.leaf_vectors, (std::vector<float>{6, 6, 1, 2, -4, 0.5f}));

  RegTree lin = linear_stump();
  lin.scale_leaves(0.5f);
  // Linear leaves scale both intercepts and coefficients.
  EXPECT_EQ(lin.linear->intercepts, (std::vector<double>{0.0, 0.25, 2.0}));
  EXPECT_EQ(lin.linear->coeffs, (std::vector<double>{1.0, -0.5}));
}

// Each broken tree is refused with the rule it breaks.
TEST(RegTreeCheck, RefusesBrokenTrees) {
  struct Case {
    const char* what;
    RegTree tree;
    const char* fault;
  };
  // The base tree is valid with 2 features, and each `with` edit breaks exactly one rule in a
  // fresh copy.
  auto base = [] { return numeric_then_categorical(true, false); };
  auto with = [&](auto edit) {
    RegTree t = base();
    edit(t);
    return t;
  };
  auto linear_with = [](auto edit) {
    RegTree t = linear_stump();
    edit(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"empty", RegTree(), "the tree has no nodes"},
      {"nan sum_hess", with([](RegTree& t) { t.nodes[3].sum_hess = kNaN; }), "node 3 holds a value that is not finite"},
      {"inf split_cond", with([](RegTree& t) { t.nodes[0].split_cond = INFINITY; }),
       "node 0 holds a value that is not finite"},
      {"nan gain on a leaf", with([](RegTree& t) { t.nodes[4].split_gain = kNaN; }),
       "node 4 holds a value that is not finite"},
      {"child equal to node count", with([](RegTree& t) { t.nodes[0].right = 5; }),
       "node 0 has a child index outside the tree's 5 nodes"},
      {"negative child", with([](RegTree& t) { t.nodes[0].right = -2; }), "node 0 has only one child"},
      {"only left is -1", with([](RegTree& t) { t.nodes[2].right = 3; }), "node 2 has only one child"},
      {"split feature equal to n_features", with([](RegTree& t) { t.nodes[1].split_feature = 2; }),
       "node 1 splits on feature 2 of a model with 2 features"},
      {"category range past the array", with([](RegTree& t) { t.nodes[1].cat_end = 3; }),
       "node 1 has an empty or out-of-range category set"},
      {"categorical flag on a scalar leaf", with([](RegTree& t) { t.nodes[2].is_categorical = true; }),
       "node 2 has an empty or out-of-range category set"},
      {"size_leaf_vector 1", with([](RegTree& t) { t.size_leaf_vector = 1; }), "size_leaf_vector is 1"},
      {"leaf vectors on a scalar tree", with([](RegTree& t) { t.leaf_vectors = {1.0f}; }),
       "a scalar tree holds leaf vectors"},
      {"vector tree one entry short", with([](RegTree& t) {
         t.size_leaf_vector = 2;
         // Five nodes at two values each need 10 values, and only 9 are given.
         t.leaf_vectors.assign(9, 0.0f);
       }),
       "its leaf vectors do not hold 2 values per node"},
      {"nan leaf vector", with([](RegTree& t) {
         t.size_leaf_vector = 2;
         t.leaf_vectors.assign(10, 0.0f);
         t.leaf_vectors[7] = kNaN;
       }),
       "a leaf vector holds a value that is not finite"},
      {"shared child", with([](RegTree& t) { t.nodes[1].right = 2; }), "node 2 has two parents"},
      {"cycle back to the root", with([](RegTree& t) { t.nodes[1].left = 0; }), "node 1 points back to the root"},
      {"self loop", with([](RegTree& t) { t.nodes[1].left = 1; }), "node 1 has two parents"},
      {"unreachable node", with([](RegTree& t) { t.nodes.push_back(Node{}); }), "node 5 is unreachable from the root"},
      // Pruned slots: unreachable leaves, exactly as many as the tree records.
      {"more pruned slots recorded than unreachable leaves", with([](RegTree& t) {
         t.nodes.push_back(Node{});
         t.num_deleted = 2;
       }),
       "the tree records 2 pruned nodes, but 1 nodes are unreachable from the root"},
      {"fewer pruned slots recorded than unreachable leaves", with([](RegTree& t) {
         // Nodes 5 and 6 are both unreachable leaves, while only one is recorded.
         t.nodes.resize(7);
         t.num_deleted = 1;
       }),
       "the tree records 1 pruned nodes, but 2 nodes are unreachable from the root"},
      {"pruned slots recorded in a tree without any", with([](RegTree& t) { t.num_deleted = 1; }),
       "the tree records 1 pruned nodes, but 0 nodes are unreachable from the root"},
      {"unreachable split counted as pruned", with([](RegTree& t) {
         // Nodes 5, 6 and 7 are unreachable; 5 links to children, so it cannot count as a pruned
         // leaf.
         t.nodes.resize(8);
         t.nodes[5].left = 6;
         t.nodes[5].right = 7;
         t.num_deleted = 3;
       }),
       "node 5 is unreachable from the root and is not a pruned leaf"},
      {"pruned slot in a vector-leaf tree", with([](RegTree& t) {
         t.nodes.push_back(Node{});
         t.num_deleted = 1;
         t.size_leaf_vector = 2;
         // Six nodes at two values each fill the vectors exactly, so only the pruned-slot rule
         // fails.
         t.leaf_vectors.assign(12, 0.0f);
       }),
       "a tree with vector or linear leaves records pruned nodes"},
      {"linear model on an internal node",
       linear_with([](RegTree& t) { t.linear = LinearLeaves{{0, 1, 1, 1}, {0, 0, 0}, {0}, {1.0}}; }),
       "its linear leaves are malformed"},
      {"linear term feature out of range", linear_with([](RegTree& t) { t.linear->features[1] = 3; }),
       "its linear leaves are malformed"},
      {"linear offsets decrease", linear_with([](RegTree& t) {
         t.linear->offsets = {0, 0, 2, 1};
         t.linear->features.pop_back();
         t.linear->coeffs.pop_back();
       }),
       "its linear leaves are malformed"},
      {"linear intercept count", linear_with([](RegTree& t) {
         t.linear->offsets = {0, 0, 2};
         // Two offsets entries and two intercepts describe two nodes in a three-node tree.
         t.linear->intercepts = {0, 0};
       }),
       "its linear leaves are malformed"},
      {"nan coefficient", linear_with([](RegTree& t) { t.linear->coeffs[0] = NAN; }),
       "its linear leaves are malformed"},
      {"vector tree with linear leaves", linear_with([](RegTree& t) {
         t.size_leaf_vector = 2;
         t.leaf_vectors.assign(6, 0.0f);
       }),
       "a vector-leaf tree has linear leaves"},
  };
  ASSERT_TRUE(base().is_valid_for_features(2));
  ASSERT_TRUE(linear_stump().is_valid_for_features(3));
  for (const auto& c : cases) {
    // Trees with linear leaves come from linear_stump, which needs three features; the rest need
    // two.
    const std::size_t n_features = 2 + (c.tree.linear ? 1 : 0);
    EXPECT_FALSE(c.tree.is_valid_for_features(n_features)) << c.what;
    // value_or turns a tree that passes into a message that cannot match any expected fault.
    EXPECT_EQ(c.tree.structural_fault(n_features).value_or("passes"), c.fault) << c.what;
  }
}

// A tree may keep the slots of pruned nodes where it records them: leaves no
// node points to, wherever they sit; rows never reach them.
TEST(RegTreeCheck, AcceptsRecordedPrunedSlots) {
  RegTree tree = numeric_then_categorical(true, false);
  EXPECT_EQ(tree.pruned_slots(), std::vector<bool>(5, false));
  // Node 2 was a split whose children (now 5 and 6) were pruned away.
  tree.nodes.resize(7);
  tree.nodes[5].leaf_value = 99.0f;
  // Node 6 names a feature, but with no links it is still a leaf and counts as pruned.
  tree.nodes[6].split_feature = 1;
  tree.num_deleted = 2;
  ASSERT_EQ(tree.structural_fault(2), std::nullopt);
  EXPECT_EQ(tree.pruned_slots(), (std::vector<bool>{false, false, false, false, false, true, true}));
  // x0 = 2 goes right to leaf 30 and never touches the slots.
  EXPECT_EQ(tree.predict_row(std::vector<float>{2.0f, 0.0f}), 30.0f);
  // Slots between live nodes count the same.
  RegTree middle;
  // The root links to 3 and 4, which leaves 1 and 2 as recorded slots between live nodes.
  middle.nodes.resize(5);
  middle.nodes[0].left = 3;
  middle.nodes[0].right = 4;
  middle.num_deleted = 2;
  EXPECT_EQ(middle.structural_fault(1), std::nullopt);
  EXPECT_EQ(middle.pruned_slots(), (std::vector<bool>{false, true, true, false, false}));
}

TEST(RegTreeCheck, AcceptsFileOrderedTreesAndVectorLeafFlags) {
  // A reader may list children before parents; only the links matter.
  RegTree tree;
  tree.nodes.resize(3);
  // The root's children come in reverse order, and only the links are checked.
  tree.nodes[0].left = 2;
  tree.nodes[0].right = 1;
  EXPECT_TRUE(tree.is_valid_for_features(1));
  // A leaf's categorical flag is not examined in a vector-leaf tree.
  tree.size_leaf_vector = 2;
  tree.leaf_vectors.assign(6, 0.0f);
  // The same flag makes a scalar tree fail the check, as the refusal cases show.
  tree.nodes[1].is_categorical = true;
  EXPECT_TRUE(tree.is_valid_for_features(1));
}

TEST(RegTreeUnchecked, MovesArraysAndDefaultsTheLeafWidth) {
  UncheckedRegTree raw;
  raw.nodes.resize(1);
  raw.categories = {1, 2};
  raw.linear = UncheckedLinearLeaves{{0, 0}, {1.0}, {}, {}};
  // The moved tree must keep the categories and linear arrays and take a leaf width of 0.
  RegTree tree = std::move(raw).into_unchecked();
  EXPECT_EQ(tree.size_leaf_vector, 0u);
  EXPECT_EQ(tree.categories, (std::vector<std::uint32_t>{1, 2}));
  ASSERT_TRUE(tree.linear.has_value());
  EXPECT_EQ(tree.linear->intercepts, std::vector<double>{1.0});
}

}  // namespace
}  // namespace kelvara::tree
