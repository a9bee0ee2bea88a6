/*
 * Tests converting `RegTree` to and from XGBoost's JSON tree objects. Scalar, categorical and
 * vector-leaf trees are written to exact columns and read back, and trees not already in XGBoost's
 * numbering are renumbered breadth first while every row keeps its leaf. Malformed documents are
 * refused with exact messages, XGBoost's own fixture trees in JSON and UBJSON predict the stored
 * margins, and random corruptions read into a tree or a model-format error. The tests rely on one
 * convention: a categorical split's document-left child is the tree's right child, and its default
 * direction is negated.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "config/json_text.hpp"
#include "model/io/ubjson.hpp"
#include "model/io/xgboost/node_order.hpp"
#include "model/io/xgboost/tree.hpp"
#include "xgboost_numbering.hpp"

namespace kelvara::model::xgboost {
namespace {

using tree::Node;
using tree::RegTree;
using testing::expect_breadth_first;
using testing::expect_xgboost_numbering;

// The float whose bit pattern is the integer 1, the smallest positive subnormal, widened to
// double; vector trees write it as the split condition of leaves.
const double kBitPatternOne = static_cast<double>(std::bit_cast<float>(std::uint32_t{1}));

Json parse(const char* text) {
  auto v = config::read_json(text);
  EXPECT_TRUE(v) << v.error().display();
  return v ? *v : Json();
}

// A leaf node with the given value and hessian; every other field keeps `Node`'s defaults.
Node leaf(float value, float hess) {
  Node n;
  n.leaf_value = value;
  n.sum_hess = hess;
  return n;
}

// Every split gets hessian 10 and gain 1.5, so written columns show recognisable values at split
// positions.
Node split(std::uint32_t feature, float cond, bool default_left, std::int32_t left, std::int32_t right) {
  Node n;
  n.split_feature = feature;
  n.split_cond = cond;
  n.default_left = default_left;
  n.left = left;
  n.right = right;
  n.sum_hess = 10.0f;
  n.split_gain = 1.5f;
  return n;
}

// A node's category set is the slice of the shared `categories` array from `cat_begin` up to
// `cat_end`.
std::span<const std::uint32_t> set_of(const RegTree& t, const Node& n) {
  return std::span<const std::uint32_t>(t.categories).subspan(n.cat_begin, n.cat_end - n.cat_begin);
}

// Node by node, category sets compared by content (their positions may move).
void expect_same_tree(const RegTree& a, const RegTree& b) {
  // Fields are compared by bits, so NaN and signed zeros must match exactly; leaf values are
  // checked only at leaves, and split fields only at splits.
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  EXPECT_EQ(a.size_leaf_vector, b.size_leaf_vector);
  EXPECT_EQ(a.leaf_vectors, b.leaf_vectors);
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const Node &x = a.nodes[i], &y = b.nodes[i];
    EXPECT_EQ(x.left, y.left) << i;
    EXPECT_EQ(x.right, y.right) << i;
    EXPECT_EQ(x.is_categorical, y.is_categorical) << i;
    EXPECT_EQ(x.default_left, y.default_left) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.sum_hess), std::bit_cast<std::uint32_t>(y.sum_hess)) << i;
    if (x.is_leaf()) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(x.leaf_value), std::bit_cast<std::uint32_t>(y.leaf_value)) << i;
    } else {
      EXPECT_EQ(x.split_feature, y.split_feature) << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(x.split_cond), std::bit_cast<std::uint32_t>(y.split_cond)) << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(x.split_gain), std::bit_cast<std::uint32_t>(y.split_gain)) << i;
    }
    // Vector-tree leaves may carry a categorical flag without a set, so their sets are not
    // compared.
    if (x.is_categorical && !(a.size_leaf_vector >= 2 && x.is_leaf())) {
      EXPECT_TRUE(std::ranges::equal(set_of(a, x), set_of(b, y))) << i;
    }
  }
}

// Success yields a fixed marker string, so an unexpectedly read document fails the caller's
// message comparison; any failure must be a model-format error.
std::string read_error(const Json& doc, std::size_t n_outputs = 1) {
  auto r = tree_from_json(doc, n_outputs);
  if (r) return "(read)";
  EXPECT_EQ(r.error().kind(), error::Kind::MalformedModel) << r.error().display();
  return r.error().display();
}

TEST(XgboostTreeWrite, SingleScalarLeaf) {
  // The writer fills every column even for one node: the root's parent is 2147483647,
  // `default_left` is 1, and `split_conditions` repeats the leaf value. `num_feature` and `id`
  // come from the arguments.
  const RegTree t = RegTree::single_leaf(0.5f, 4.0f);
  const Json doc = tree_to_json(3, t, 7);
  const Json want = parse(R"({
    "base_weights": [0.5], "categories": [], "categories_nodes": [], "categories_segments": [],
    "categories_sizes": [], "default_left": [1], "id": 3, "left_children": [-1], "loss_changes": [0.0],
    "parents": [2147483647], "right_children": [-1], "split_conditions": [0.5], "split_indices": [0],
    "split_type": [0], "sum_hessian": [4.0],
    "tree_param": {"num_deleted": "0", "num_feature": "7", "num_nodes": "1", "size_leaf_vector": "0"}})");
  EXPECT_EQ(config::compact_json(doc), config::compact_json(want));
  auto back = tree_from_json(doc, 1);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->nodes.size(), 1u);
  EXPECT_EQ(back->nodes[0].leaf_value, 0.5f);
  EXPECT_TRUE(back->nodes[0].default_left);
  EXPECT_EQ(back->size_leaf_vector, 0u);
}

// Root: categorical on feature 1, set {2, 5} left, missing left. Node 1: numeric
// on feature 0 at 0.25, missing right.
RegTree categorical_tree() {
  // Node 0 is the categorical root with set [0, 2) of `categories`; nodes 2 to 4 are leaves.
  RegTree t;
  Node root = split(1, 0.0f, true, 1, 2);
  root.is_categorical = true;
  root.cat_begin = 0;
  root.cat_end = 2;
  t.nodes = {root, split(0, 0.25f, false, 3, 4), leaf(-1.0f, 3.0f), leaf(0.5f, 2.0f), leaf(2.0f, 5.0f)};
  t.categories = {2, 5};
  return t;
}

// The root goes left on its set, so in the document its children and default direction are
// swapped.
TEST(XgboostTreeWrite, CategoricalSplitSwapsChildrenAndNegatesDefault) {
  const RegTree t = categorical_tree();
  ASSERT_TRUE(t.is_valid_for_features(2));
  const Json doc = tree_to_json(0, t, 2);
  // The root's document-left child is our right one (the leaf -1), so it
  // becomes node 1 and the numeric split node 2.
  EXPECT_EQ(doc["left_children"], Json::array({1, -1, 3, -1, -1}));
  EXPECT_EQ(doc["right_children"], Json::array({2, -1, 4, -1, -1}));
  // Only the categorical root changes default_left from true to 0; leaves write 1.
  EXPECT_EQ(doc["default_left"], Json::array({0, 1, 0, 1, 1}));
  EXPECT_EQ(doc["split_type"], Json::array({1, 0, 0, 0, 0}));
  EXPECT_EQ(doc["categories"], Json::array({2, 5}));
  EXPECT_EQ(doc["categories_nodes"], Json::array({0}));
  EXPECT_EQ(doc["categories_segments"], Json::array({0}));
  EXPECT_EQ(doc["categories_sizes"], Json::array({2}));
  EXPECT_EQ(doc["parents"], Json::array({2147483647, 0, 0, 2, 2}));
  // Split conditions hold leaf values at leaves, `base_weights` is 0 at splits, and `loss_changes`
  // carries the 1.5 gain only at splits.
  EXPECT_EQ(doc["split_conditions"], Json::array({0.0, -1.0, 0.25, 0.5, 2.0}));
  EXPECT_EQ(doc["base_weights"], Json::array({0.0, -1.0, 0.0, 0.5, 2.0}));
  EXPECT_EQ(doc["loss_changes"], Json::array({1.5, 0.0, 1.5, 0.0, 0.0}));
  EXPECT_FALSE(doc.contains("leaf_weights"));

  // Writing renumbers this tree, so it is compared with `in_xgboost_order(t)` rather than `t`.
  auto back = tree_from_json(doc, 1);
  ASSERT_TRUE(back) << back.error().display();
  expect_same_tree(in_xgboost_order(t), *back);
  // The same routing on both sides of each split.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rows reach each leaf, send NaN through the default direction at both splits, and test a value
  // outside the set.
  for (const std::vector<float>& row :
       std::vector<std::vector<float>>{{0.0f, 5.0f}, {0.5f, 5.0f}, {nan, 2.0f}, {0.0f, 1.0f}, {0.0f, nan}}) {
    EXPECT_EQ(back->predict_row(row), t.predict_row(row));
  }
}

// Leaf `id` of `t` reached by `row`, and its value (scalar or the first of its vector).
std::pair<std::size_t, float> reached(const RegTree& t, std::span<const float> row) {
  const std::size_t id = t.walk(tree::DenseRow{row});
  return {id, t.size_leaf_vector >= 2 ? t.leaf_vector(id)[0] : t.nodes[id].leaf_value};
}

// A tree whose split children come as pairs (left id, left id + 1 in the
// document) is written with its own ids; any other is renumbered breadth first,
// and every row still reaches the same leaf, under that leaf's new id.
TEST(XgboostTreeWrite, NodesInXgboostNumbering) {
  // LightGBM's order: split nodes 0-2 first, then leaves 3-6. Root on feature
  // 0 at 0.5; node 1 (left) on feature 1 at 0.5; node 2 (right) categorical on
  // feature 1 with {1, 3} left.
  RegTree lightgbm;
  {
    // The categorical child goes left on {1, 3} and right otherwise, with missing values sent
    // right.
    Node cat = split(1, 0.0f, false, 5, 6);
    cat.is_categorical = true;
    cat.cat_begin = 0;
    cat.cat_end = 2;
    lightgbm.nodes = {split(0, 0.5f, true, 1, 2),
                      split(1, 0.5f, false, 3, 4),
                      cat,
                      leaf(-2.0f, 1.0f),
                      leaf(-1.0f, 1.0f),
                      leaf(1.0f, 1.0f),
                      leaf(2.0f, 1.0f)};
    lightgbm.categories = {1, 3};
  }
  // Loss-guided growth order: the root's right child split before its left
  // one, and that right child's children before the left child's.
  RegTree lossguide;
  // Here every split's children sit at (left, left + 1): root 1/2, node 1 5/6, node 2 3/4, node 5
  // 7/8, so the ids are kept.
  lossguide.nodes = {split(0, 0.5f, true, 1, 2), split(1, 0.5f, true, 5, 6), split(1, 0.25f, false, 3, 4),
                     leaf(0.1f, 1.0f),           leaf(0.2f, 1.0f),           split(0, 0.25f, true, 7, 8),
                     leaf(0.3f, 1.0f),           leaf(0.4f, 1.0f),           leaf(0.5f, 1.0f)};
  // Nested categorical splits, both swapped in the document.
  RegTree nested = categorical_tree();
  {
    // The inner split now goes left on {2} only, so both categorical splits swap in the document.
    Node inner = split(0, 0.0f, true, 3, 4);
    inner.is_categorical = true;
    inner.cat_begin = 0;
    inner.cat_end = 1;
    nested.nodes[1] = inner;
  }
  // A vector-leaf tree whose leaves come before its second split.
  RegTree vectors;
  vectors.size_leaf_vector = 2;
  {
    // Its condition is XGBoost's placeholder, as a vector tree writes it.
    Node cat = split(1, std::bit_cast<float>(std::uint32_t{1}), true, 3, 4);
    cat.is_categorical = true;
    cat.cat_begin = 0;
    cat.cat_end = 1;
    vectors.nodes = {split(0, 0.5f, true, 2, 1), leaf(0.0f, 1.0f), cat, leaf(0.0f, 1.0f), leaf(0.0f, 1.0f)};
    vectors.categories = {3};
    // Leaf vectors are stored per node id with width 2: node 1 holds {1, 2}, node 3 {3, 4} and
    // node 4 {5, 6}, while split slots hold zeros.
    vectors.leaf_vectors = {0, 0, 1, 2, 0, 0, 3, 4, 5, 6};
  }
  // A categorical split as read from XGBoost: its document-left child (our
  // `right`) at 1, the other at 2.
  RegTree xgboost_categorical = categorical_tree();
  // With the root's children swapped and nodes 1 and 2 exchanged, the root's `right` is 1 and its
  // `left` is 2, matching the document pair, so these ids are kept.
  std::swap(xgboost_categorical.nodes[0].left, xgboost_categorical.nodes[0].right);
  std::swap(xgboost_categorical.nodes[1], xgboost_categorical.nodes[2]);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rows cover both sides of every split in each tree, with missing values in either feature.
  const std::vector<std::vector<float>> rows = {{0.0f, 0.0f},  {0.0f, 1.0f},  {0.3f, 0.4f},  {0.75f, 1.0f},
                                                {0.75f, 3.0f}, {0.75f, 2.0f}, {nan, nan},    {1.0f, nan},
                                                {0.1f, 0.3f},  {nan, 3.0f},   {0.2f, 0.75f}, {2.0f, 0.0f}};
  struct Case {
    const char* name;
    const RegTree& tree;
    bool renumbered;
  };
  for (const auto& [name, t, renumbered] :
       {Case{"lightgbm", lightgbm, true}, Case{"lossguide", lossguide, false}, Case{"nested categorical", nested, true},
        Case{"vector leaves", vectors, true}, Case{"xgboost categorical", xgboost_categorical, false}}) {
    ASSERT_TRUE(t.is_valid_for_features(2)) << name;
    // `keeps_xgboost_numbering` must predict whether the writer renumbers.
    EXPECT_EQ(keeps_xgboost_numbering(t), !renumbered) << name;
    const Json doc = tree_to_json(0, t, 2);
    if (renumbered) {
      expect_breadth_first(doc, name);
    } else {
      expect_xgboost_numbering(doc, name);
    }
    // Vector trees read with their leaf width as the output count; scalar trees read with one
    // output.
    auto back = tree_from_json(doc, t.size_leaf_vector >= 2 ? t.size_leaf_vector : 1);
    ASSERT_TRUE(back) << name << ": " << back.error().display();
    expect_same_tree(renumbered ? in_xgboost_order(t) : t, *back);
    // Leaf ids: the same where kept, one new id per old one where renumbered.
    std::map<std::size_t, std::size_t> new_of_old, old_of_new;
    const Json& left = doc["left_children"];
    for (const std::vector<float>& row : rows) {
      const auto [old_id, value] = reached(t, row);
      const auto [new_id, new_value] = reached(*back, row);
      if (!renumbered) EXPECT_EQ(new_id, old_id) << name;
      EXPECT_EQ(new_of_old.emplace(old_id, new_id).first->second, new_id) << name;
      EXPECT_EQ(old_of_new.emplace(new_id, old_id).first->second, old_id) << name;
      EXPECT_EQ(new_value, value) << name;
      EXPECT_EQ(t.nodes[old_id].sum_hess, back->nodes[new_id].sum_hess) << name;
      // The walk XGBoost takes: the document's left child, or the one after it.
      std::size_t node = 0;
      while (left[node].get<std::int64_t>() != -1) {
        const Node& n = back->nodes[node];
        const bool ours_left = RegTree::goes_left(back->categories, n, tree::DenseRow{row}(n.split_feature));
        const bool to_left = n.is_categorical ? !ours_left : ours_left;
        node = static_cast<std::size_t>(left[node].get<std::int64_t>()) + (to_left ? 0 : 1);
      }
      EXPECT_EQ(node, new_id) << name;
    }
    // A written tree read back is already in that numbering.
    EXPECT_EQ(config::compact_json(tree_to_json(0, *back, 2)), config::compact_json(doc)) << name;
  }
}

// Infinity and NaN cannot be JSON numbers, so the writer emits null in each float column.
TEST(XgboostTreeWrite, NonFiniteNumbersBecomeNull) {
  RegTree t = RegTree::single_leaf(std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN());
  const Json doc = tree_to_json(0, t, 1);
  EXPECT_EQ(doc["split_conditions"], Json::array({nullptr}));
  EXPECT_EQ(doc["base_weights"], Json::array({nullptr}));
  EXPECT_EQ(doc["sum_hessian"], Json::array({nullptr}));
  // A null is no number, so such a document does not read back.
  EXPECT_EQ(read_error(doc), "model format error: `base_weights` contains a non-numeric entry");
}

// A width-2 tree with six leaf-vector values, one slot of two per node, the root's slot zero.
RegTree vector_tree() {
  RegTree t;
  t.size_leaf_vector = 2;
  Node root = split(0, 1.5f, true, 1, 2);
  Node l = leaf(0.0f, 2.0f), r = leaf(0.0f, 3.0f);
  r.is_categorical = true;  // a leaf's flag is written, its set is not
  t.nodes = {root, l, r};
  t.leaf_vectors = {0.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
  return t;
}

// Node 2 is a leaf marked categorical, so its `split_type` is 1.
TEST(XgboostTreeWrite, VectorLeaves) {
  const RegTree t = vector_tree();
  ASSERT_TRUE(t.is_valid_for_features(1));
  const Json doc = tree_to_json(1, t, 1);
  // At leaves, `right_children` holds the leaf ordinal into `leaf_weights` (0 for node 1, 1 for
  // node 2). Parents start at -1 here, unlike the scalar tree's 2147483647.
  EXPECT_EQ(doc["right_children"], Json::array({2, 0, 1}));
  EXPECT_EQ(doc["left_children"], Json::array({1, -1, -1}));
  EXPECT_EQ(doc["parents"], Json::array({-1, 0, 0}));
  // `leaf_weights` packs only the two leaves' vectors (2 × 2 values); `base_weights` keeps all
  // three nodes' slots.
  EXPECT_EQ(doc["leaf_weights"], Json::array({1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(doc["base_weights"], Json::array({0.0, 0.0, 1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(doc["split_conditions"], Json::array({1.5, kBitPatternOne, kBitPatternOne}));
  EXPECT_EQ(doc["default_left"], Json::array({1, 0, 0}));
  EXPECT_EQ(doc["split_type"], Json::array({0, 0, 1}));
  EXPECT_EQ(doc["categories_nodes"], Json::array());
  EXPECT_EQ(doc["tree_param"]["size_leaf_vector"], "2");

  auto back = tree_from_json(doc, 2);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->size_leaf_vector, 2u);
  EXPECT_EQ(back->leaf_vectors, t.leaf_vectors);
  EXPECT_EQ(back->nodes[1].leaf_value, 0.0f);
  EXPECT_EQ(back->nodes[2].leaf_value, 0.0f);
  EXPECT_FALSE(back->nodes[2].is_categorical);  // leaves are never categorical when read
  // Leaf ordinals may point anywhere in "leaf_weights".
  Json swapped = doc;
  swapped["right_children"] = Json::array({2, 1, 0});
  auto crossed = tree_from_json(swapped, 2);
  ASSERT_TRUE(crossed);
  EXPECT_EQ(crossed->leaf_vectors, (std::vector<float>{0, 0, 3, 4, 1, 2}));
}

// Accepted widths are 0, 1, or the model's output count, written as strings, integers, integral
// text or a boolean.
TEST(XgboostTreeRead, LeafVectorWidth) {
  struct Case {
    Json value;  // null: no "size_leaf_vector" member
    std::size_t n_outputs;
    std::optional<std::size_t> want;
  };
  // An absent member means 0; a width of 1 is accepted as given. Any other count, a fraction, a
  // word, an array or a negative value is refused.
  const Case cases[] = {
      {Json(), 3, 0},
      {"0", 3, 0},
      {"1", 3, 1},
      {1, 3, 1},
      {true, 3, 1},
      {"3", 3, 3},
      {"3.0", 3, 3},
      {3, 2, std::nullopt},
      {"2", 1, std::nullopt},
      {1.5, 3, std::nullopt},
      {"x", 3, std::nullopt},
      {Json::array({2}), 2, std::nullopt},
      {-1, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    Json tree = Json::object();
    tree["tree_param"] = Json::object();
    if (!c.value.is_null()) tree["tree_param"]["size_leaf_vector"] = c.value;
    auto w = leaf_vector_width(tree, c.n_outputs);
    if (c.want) {
      ASSERT_TRUE(w) << c.value.dump() << ": " << w.error().display();
      EXPECT_EQ(*w, *c.want) << c.value.dump();
    } else {
      ASSERT_FALSE(w) << c.value.dump();
      // The error shows the value in compact JSON and names the output count it was checked
      // against.
      EXPECT_EQ(w.error().display(), "model format error: `size_leaf_vector` " + config::compact_json(c.value) +
                                         " is neither 0, 1, nor the model's " + std::to_string(c.n_outputs) +
                                         " outputs");
    }
  }
  // An explicit null is refused although an absent member reads as 0; a tree without `tree_param`
  // reads as width 0.
  Json null_value = Json::object();
  null_value["tree_param"]["size_leaf_vector"] = nullptr;
  EXPECT_FALSE(leaf_vector_width(null_value, 1));
  EXPECT_EQ(*leaf_vector_width(Json::object(), 5), 0u);
}

// A valid three-node scalar document the error cases start from.
Json base_doc() {
  return parse(R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1],
    "split_indices": [0, 0, 0], "split_conditions": [0.5, -1.0, 1.0], "default_left": [1, 1, 1],
    "sum_hessian": [3, 1, 2], "loss_changes": [2, 0, 0], "split_type": [0, 0, 0],
    "base_weights": [0, -1, 1], "tree_param": {"size_leaf_vector": "1"}})");
}

// Missing hessian and gain columns read as zeros; without `base_weights` leaf values come from
// `split_conditions` (node 1 gets -1). Width "1" is kept as 0.
TEST(XgboostTreeRead, OptionalColumns) {
  Json doc = base_doc();
  doc.erase("sum_hessian");
  doc.erase("loss_changes");
  doc.erase("base_weights");
  doc["split_type"] = Json::array();
  auto t = tree_from_json(doc, 1);
  ASSERT_TRUE(t) << t.error().display();
  for (const Node& n : t->nodes) {
    EXPECT_EQ(n.sum_hess, 0.0f);
    EXPECT_EQ(n.split_gain, 0.0f);
  }
  EXPECT_EQ(t->nodes[1].leaf_value, -1.0f);
  EXPECT_EQ(t->size_leaf_vector, 0u);

  // Without "split_type" nothing is categorical, yet named nodes get their ranges.
  doc.erase("split_type");
  doc["categories"] = Json::array({9, 4, 7});
  // Node 2 takes segment 1 of size 2, {4, 7}; node 0 takes segment 0 of size 1, {9}. Read in node
  // order, node 0's range becomes [0, 1) and node 2's [1, 3).
  doc["categories_nodes"] = Json::array({2, 0});
  doc["categories_segments"] = Json::array({1, 0});
  doc["categories_sizes"] = Json::array({2, 1});
  t = tree_from_json(doc, 1);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_FALSE(t->nodes[0].is_categorical);
  EXPECT_EQ(t->categories, (std::vector<std::uint32_t>{9, 4, 7}));  // node order: node 0's set first
  EXPECT_EQ(std::pair(t->nodes[0].cat_begin, t->nodes[0].cat_end), std::pair(0u, 1u));
  EXPECT_EQ(std::pair(t->nodes[2].cat_begin, t->nodes[2].cat_end), std::pair(1u, 3u));
  EXPECT_EQ(std::pair(t->nodes[1].cat_begin, t->nodes[1].cat_end), std::pair(0u, 0u));

  // A scalar leaf's "right_children" entry is ignored.
  doc = base_doc();
  // Node 1's right entry 7 is out of range, yet the read succeeds and stores -1.
  doc["right_children"] = Json::array({2, 7, -1});
  t = tree_from_json(doc, 1);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->nodes[1].right, -1);
}

// Each case edits a fresh `base_doc` and expects one exact message; `n_outputs` is 1 unless a case
// sets it.
TEST(XgboostTreeRead, Refusals) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string message;
    std::size_t n_outputs = 1;
  };
  // Each edit lambda captures the key and value by copy, so the edits stay valid after the
  // temporaries are gone.
  const auto set = [](const char* key, Json v) { return [key, v](Json& d) { d[key] = v; }; };
  // 2^64 as a double, one past the u64 maximum.
  const Json two64 = 18446744073709551616.0;
  // The category cases check matching array lengths and segment-plus-size overflow. They refuse
  // zero sizes, nodes repeated or beyond the node count, segments running past `categories`, and
  // sizes summing beyond it. Node-set problems share the one "invalid categorical arrays" message.
  const Case cases[] = {
      {"not an object", [](Json& d) { d = Json::array(); }, "missing `left_children`"},
      {"no children", [](Json& d) { d.erase("left_children"); }, "missing `left_children`"},
      {"children not array", set("left_children", "x"), "`left_children` is not an array"},
      {"empty", set("left_children", Json::array()), "tree contains no nodes"},
      {"child below -1", set("left_children", Json::array({1, -2, -1})),
       "`left_children` contains an invalid entry -2"},
      {"short right", set("right_children", Json::array({2, -1})), "`right_children` has 2 entries, not 3"},
      {"split_type short", set("split_type", Json::array({0, 0})), "`split_type` length does not match the node count"},
      {"categorical lengths",
       [](Json& d) {
         d["categories_nodes"] = Json::array({0});
         d["categories_sizes"] = Json::array({1});
       },
       "categorical node, segment, and size arrays have different lengths"},
      {"segment overflow",
       [&](Json& d) {
         d["categories"] = Json::array({1});
         d["categories_nodes"] = Json::array({0});
         d["categories_segments"] = Json::array({two64});
         d["categories_sizes"] = Json::array({1});
       },
       "categorical segment overflow"},
      {"size zero",
       [](Json& d) {
         d["categories"] = Json::array({1});
         d["categories_nodes"] = Json::array({0});
         d["categories_segments"] = Json::array({0});
         d["categories_sizes"] = Json::array({0});
       },
       "invalid categorical arrays"},
      {"node twice",
       [](Json& d) {
         d["categories"] = Json::array({1, 2});
         d["categories_nodes"] = Json::array({0, 0});
         d["categories_segments"] = Json::array({0, 1});
         d["categories_sizes"] = Json::array({1, 1});
       },
       "invalid categorical arrays"},
      {"node out of range",
       [](Json& d) {
         d["categories"] = Json::array({1});
         d["categories_nodes"] = Json::array({3});
         d["categories_segments"] = Json::array({0});
         d["categories_sizes"] = Json::array({1});
       },
       "invalid categorical arrays"},
      {"set past the end",
       [](Json& d) {
         d["categories"] = Json::array({1, 2});
         d["categories_nodes"] = Json::array({0});
         d["categories_segments"] = Json::array({1});
         d["categories_sizes"] = Json::array({2});
       },
       "invalid categorical arrays"},
      {"sizes beyond the categories",
       [](Json& d) {
         d["categories"] = Json::array({1, 2});
         d["categories_nodes"] = Json::array({0, 2});
         d["categories_segments"] = Json::array({0, 0});
         d["categories_sizes"] = Json::array({2, 1});
       },
       "invalid categorical arrays"},
      {"category too large",
       [](Json& d) {
         d["categories"] = Json::array({std::uint64_t{4294967296}});
         d["categories_nodes"] = Json::array({0});
         d["categories_segments"] = Json::array({0});
         d["categories_sizes"] = Json::array({1});
       },
       "category exceeds u32"},
      {"negative category", set("categories", Json::array({-1})), "`categories` contains an invalid integer -1"},
      {"width", [](Json& d) { d["tree_param"]["size_leaf_vector"] = 3; },
       "`size_leaf_vector` 3 is neither 0, 1, nor the model's 2 outputs", 2},
      {"base_weights length", set("base_weights", Json::array({0, 1})), "`base_weights` has 2 entries, not 3"},
      {"base_weights null", set("base_weights", nullptr), "`base_weights` is not an array"},
      {"no split_indices", [](Json& d) { d.erase("split_indices"); }, "missing `split_indices`"},
      {"feature too large", set("split_indices", Json::array({4294967296.0, 0, 0})),
       "`split_indices` contains an invalid entry 4294967296"},
      {"no split_conditions", [](Json& d) { d.erase("split_conditions"); }, "missing `split_conditions`"},
      {"null condition", set("split_conditions", Json::array({nullptr, 0, 0})),
       "`split_conditions` contains a non-numeric entry"},
      {"default_left 2", set("default_left", Json::array({2, 1, 1})), "`default_left` contains an invalid entry 2"},
      {"sum_hessian short", set("sum_hessian", Json::array({1})), "`sum_hessian` has 1 entries, not 3"},
      {"loss_changes text", set("loss_changes", Json::array({"x", 0, 0})),
       "`loss_changes` contains a non-numeric entry"},
      {"right child -1", set("right_children", Json::array({-1, -1, -1})), "node 0 has an invalid child index"},
      {"right child n", set("right_children", Json::array({3, -1, -1})), "node 0 has an invalid child index"},
      {"left child n", set("left_children", Json::array({3, -1, -1})), "node 0 has an invalid child index"},
      {"categorical without set", set("split_type", Json::array({1, 0, 0})),
       "categorical node 0 has no category segment"},
  };
  // The edited document's read error must equal the expected message after the common prefix.
  for (const auto& c : cases) {
    Json doc = base_doc();
    c.edit(doc);
    EXPECT_EQ(read_error(doc, c.n_outputs), "model format error: " + c.message) << c.what;
  }
}

// A width-2 vector tree written through `tree_to_json`, giving a well-formed vector document to
// corrupt.
Json vector_doc() { return tree_to_json(0, vector_tree(), 1); }

TEST(XgboostTreeRead, VectorLeafRefusals) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // A binary tree with L leaves has 2L - 1 nodes: appending one leaf gives 3 leaves, which needs 5
  // nodes. `base_weights` is dropped so its length check does not fire first.
  const Case cases[] = {
      {"four nodes",
       [](Json& d) {
         for (const char* key : {"left_children", "right_children"}) d[key].push_back(-1);
         for (const char* key : {"split_indices", "default_left", "split_type"}) d[key].push_back(0);
         for (const char* key : {"split_conditions", "sum_hessian", "loss_changes"}) d[key].push_back(0.0);
         d.erase("base_weights");
       },
       "tree has 4 nodes, but a binary tree with 3 leaves has 5"},
      {"no leaves",
       [](Json& d) {
         // A single node whose left child is 0 has no leaves, so 1 node conflicts with the 0 nodes
         // expected.
         d = parse(R"({"left_children": [0], "right_children": [0], "split_indices": [0],
                       "split_conditions": [0], "default_left": [0], "leaf_weights": [],
                       "tree_param": {"size_leaf_vector": 2}})");
       },
       "tree has 1 nodes, but a binary tree with 0 leaves has 0"},
      {"short leaf_weights", [](Json& d) { d["leaf_weights"] = Json::array({1, 2, 3}); },
       "`leaf_weights` holds 3 values, fewer than 2 leaf vectors of width 2"},
      {"no leaf_weights", [](Json& d) { d.erase("leaf_weights"); }, "missing `leaf_weights`"},
      {"leaf index", [](Json& d) { d["right_children"] = Json::array({2, 0, 2}); },
       "leaf 2 has an invalid leaf index 2"},
      {"negative leaf index", [](Json& d) { d["right_children"] = Json::array({2, -1, 1}); },
       "leaf 1 has an invalid leaf index -1"},
      {"base_weights of width 1", [](Json& d) { d["base_weights"] = Json::array({0, 1, 3}); },
       "`base_weights` has 3 entries, not 6"},
  };
  for (const auto& c : cases) {
    Json doc = vector_doc();
    c.edit(doc);
    EXPECT_EQ(read_error(doc, 2), "model format error: " + c.message) << c.what;
  }
  // Extra stored vectors are allowed.
  Json doc = vector_doc();
  doc["leaf_weights"].push_back(9.0);
  EXPECT_TRUE(tree_from_json(doc, 2));
}

#include "xgboost_ubjson_fixture.inc"

// Trees in an XGBoost model document sit under `learner.gradient_booster.model.trees`.
const Json& fixture_trees(const Json& doc) { return doc["learner"]["gradient_booster"]["model"]["trees"]; }

// Values are compared after narrowing to f32, since the written double and XGBoost's may differ in
// text while holding the same float.
float as_f32(const Json& v) { return static_cast<float>(v.get<double>()); }

// The trees XGBoost wrote predict what XGBoost predicted, read from both forms.
TEST(XgboostTreeRead, PredictsAsXgboost) {
  auto json = config::read_json(kXgboostJson);
  ASSERT_TRUE(json) << json.error().display();
  // The same model is decoded from its UBJSON bytes, so both document forms are checked.
  ubjson::Decoder d(std::span<const std::uint8_t>(kXgboostUbj, sizeof kXgboostUbj));
  auto ubj = d.value_of(*d.byte(), 0);
  ASSERT_TRUE(ubj) << ubj.error().display();

  // `base_score` is stored as a bracketed list with one entry; the brackets are stripped and the
  // rest is read as a float.
  const std::string base_text = (*json)["learner"]["learner_model_param"]["base_score"];
  const float base = std::stof(base_text.substr(1, base_text.size() - 2));
  for (const Json* doc : {&*json, &*ubj}) {
    const Json& trees = fixture_trees(*doc);
    ASSERT_EQ(trees.size(), 2u);
    std::vector<RegTree> read;
    for (const Json& t : trees) {
      auto r = tree_from_json(t, 1);
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_TRUE(r->is_valid_for_features(2));
      read.push_back(std::move(*r));
    }
    // The first tree's root is categorical, so the fixture exercises the swapped-children
    // convention.
    EXPECT_TRUE(read[0].nodes[0].is_categorical);
    for (std::size_t row = 0; row < kXgboostRows; ++row) {
      // Fixture rows are flat with two features per row; expected leaves are flat with one entry
      // per tree per row.
      const std::span<const float> x(kXgboostRowValues + 2 * row, 2);
      float margin = base;
      for (std::size_t k = 0; k < read.size(); ++k) {
        EXPECT_EQ(read[k].walk(tree::DenseRow{x}), static_cast<std::size_t>(kXgboostLeaves[2 * row + k]))
            << "row " << row << " tree " << k;
        margin += read[k].predict_row(x);
      }
      // Margins are the base score plus each tree's output, compared within float ulps.
      EXPECT_FLOAT_EQ(margin, kXgboostMargins[row]) << "row " << row;
    }

    // Writing a read tree gives XGBoost's columns back (base weights, leaf
    // default directions and the width aside: XGBoost keeps split weights,
    // writes 0 at leaves and width 1).
    for (std::size_t k = 0; k < read.size(); ++k) {
      // Rewriting each read tree must reproduce XGBoost's structural columns as text and its float
      // columns to f32.
      const Json out = tree_to_json(k, read[k], 2);
      EXPECT_EQ(out["default_left"][0], trees[k]["default_left"][0]);
      for (const char* key : {"left_children", "right_children", "parents", "split_indices", "split_type", "categories",
                              "categories_nodes", "categories_segments", "categories_sizes", "id"}) {
        EXPECT_EQ(out[key].dump(), trees[k][key].dump()) << key;
      }
      for (const char* key : {"split_conditions", "sum_hessian", "loss_changes"}) {
        ASSERT_EQ(out[key].size(), trees[k][key].size()) << key;
        for (std::size_t i = 0; i < out[key].size(); ++i) {
          EXPECT_EQ(as_f32(out[key][i]), as_f32(trees[k][key][i])) << key << " " << i;
        }
      }
    }
  }
}

// Random edits of valid tree objects: every outcome is a tree or a
// model-format error, and a tree that passes the check writes in XGBoost's
// numbering and reads back as that renumbered tree.
TEST(XgboostTreeRead, CorruptedTreesNeverCrash) {
  std::mt19937_64 rng(20261214);
  // Each seed is a valid tree document paired with the output count it reads with.
  std::vector<std::pair<Json, std::size_t>> seeds = {
      {tree_to_json(0, categorical_tree(), 2), 1}, {vector_doc(), 2}, {base_doc(), 1}};
  auto json = config::read_json(kXgboostJson);
  ASSERT_TRUE(json);
  for (const Json& t : fixture_trees(*json)) seeds.emplace_back(t, 1);
  // Replacement values cover negatives, boundaries of i32, u32 and u64, fractions, signed zero,
  // number strings, non-finite text, booleans, null, containers and huge doubles.
  const Json values[] = {
      -2,  -1,   0,   1,     2,      3,   4,    7,       2147483647,    4294967296.0,   18446744073709551616.0,
      0.5, -0.0, "1", "nan", "-inf", "x", true, nullptr, Json::array(), Json::object(), 1e300};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t read_ok = 0, round_trips = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    auto [doc, n_outputs] = seeds[pick(seeds.size())];
    // One to three edits per document. An edit on `tree_param` targets its `size_leaf_vector`.
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      auto it = doc.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(doc.size())));
      Json& member = it.key() == "tree_param" ? (*it)["size_leaf_vector"] : *it;
      const Json& v = values[pick(std::size(values))];
      // Arrays usually get an entry replaced, erased or appended; otherwise, one time in five, the
      // member is deleted, and the rest of the time it is replaced whole.
      if (member.is_array() && !member.empty() && pick(4) != 0) {
        switch (pick(3)) {
          case 0: member[pick(member.size())] = v; break;
          case 1: member.erase(pick(member.size())); break;
          default: member.push_back(v); break;
        }
      } else if (pick(5) == 0) {
        doc.erase(it);
      } else {
        member = v;
      }
    }
    auto r = tree_from_json(doc, n_outputs);
    if (!r) {
      EXPECT_EQ(r.error().kind(), error::Kind::MalformedModel) << r.error().display();
      continue;
    }
    ++read_ok;
    // Only trees valid for 8 features are predicted on, written, and checked to read back as
    // `in_xgboost_order` of themselves.
    if (!r->is_valid_for_features(8)) continue;
    const float row[8] = {0.5f, 2.0f, 1.0f, 0.0f, -1.0f, 3.0f, 7.0f, 1.0f};
    (void)r->predict_row(std::span<const float>(row));
    const Json written = tree_to_json(0, *r, 8);
    expect_xgboost_numbering(written, "edited tree");
    auto again = tree_from_json(written, n_outputs);
    ASSERT_TRUE(again) << again.error().display();
    expect_same_tree(in_xgboost_order(*r), *again);
    ++round_trips;
  }
  // The counts require that a fair share of edits still read and round-trip, so the checks after a
  // successful read are exercised.
  EXPECT_GT(read_ok, 100u);
  EXPECT_GT(round_trips, 50u);
}

}  // namespace
}  // namespace kelvara::model::xgboost
