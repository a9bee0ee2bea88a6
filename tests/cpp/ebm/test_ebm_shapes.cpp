// Term grids and shape functions: slots of values on numeric and categorical
// axes, leaves projected onto boxes of slots, cell values against the trees
// themselves, the grid size refusal, and the shapes of trained EBMs adding up
// to the model's margins.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <random>
#include <vector>

#include "ebm/shape.hpp"
#include "ebm/term_grid.hpp"
#include "ebm/term_values.hpp"
#include "model/model.hpp"
#include "model/predict/predict.hpp"
#include "training_fixtures.hpp"

namespace kelvara::ebm {
namespace {

using tree::NodeSplit;
using tree::RegTree;

// Missing feature value: slot_of maps it to the axis's last slot, and the term shapes' cell()
// sends it to the missing row or column.
const float kNaN = std::nanf("");

// One root split into two leaves with the values `left` and `right`, each with cover 1. By the
// leaf test below, the children get nodes 1 and 2.
RegTree numeric_stump(std::uint32_t feature, float threshold, float left, float right, bool default_left = false) {
  RegTree t = RegTree::single_leaf(0.0f, 1.0f);
  t.expand(0, NodeSplit::numeric(feature, default_left, threshold), left, 1.0f, right, 1.0f);
  return t;
}

// Like numeric_stump, but the rows whose category code is in `left_codes` go to the left leaf.
RegTree category_stump(std::uint32_t feature, std::vector<std::uint32_t> left_codes, float left, float right,
                       bool default_left = false) {
  RegTree t = RegTree::single_leaf(0.0f, 1.0f);
  t.expand(0, NodeSplit::categorical(feature, default_left, left_codes), left, 1.0f, right, 1.0f);
  return t;
}

// TermGrid::make takes the trees by pointer, so the vector must outlive every use of the returned
// pointers and must not be resized.
std::vector<const RegTree*> pointers(const std::vector<RegTree>& trees) {
  std::vector<const RegTree*> out;
  for (const RegTree& t : trees) out.push_back(&t);
  return out;
}

// Builds the grid of the term over `features`. On failure, the error's display text goes into the
// test output.
TermGrid made(const std::vector<RegTree>& trees, std::vector<std::uint32_t> features) {
  auto g = TermGrid::make(pointers(trees), features, 0);
  EXPECT_TRUE(g) << (g ? "" : g.error().display());
  return *std::move(g);
}

// Thresholds and categories are gathered from every split on the feature, deduplicated and sorted.
// Thresholds 2, 1, 2 give the axis {1, 2}.
TEST(TermGrid, AxesCutValuesIntoSlots) {
  struct Case {
    const char* name;
    std::vector<RegTree> trees;
    AxisKind kind;
    std::vector<float> thresholds;
    std::vector<std::uint32_t> categories;
    std::vector<std::pair<float, std::size_t>> slots;  // value -> slot
  };
  // Numeric slots are below 1, [1, 2), at or above 2, then missing. Categorical slots are codes 0,
  // 1, 3, then unseen, then missing. In these cases 1.9 lands with code 1 and -1 with code 0,
  // while 2 and 5e9, codes not on the axis, share the unseen slot 3.
  const std::vector<Case> cases = {
      {"numeric thresholds 2, 1, 2",
       {numeric_stump(0, 2.0f, 1, 2), numeric_stump(0, 1.0f, 1, 2), numeric_stump(0, 2.0f, 1, 2)},
       AxisKind::Numeric,
       {1.0f, 2.0f},
       {},
       {{0.5f, 0}, {1.0f, 1}, {1.5f, 1}, {2.0f, 2}, {7.0f, 2}, {kNaN, 3}}},
      {"categories 0, 1, 3",
       {category_stump(0, {0, 3}, 1, 2), category_stump(0, {1}, 1, 2), category_stump(0, {3, 0}, 1, 2)},
       AxisKind::Categorical,
       {},
       {0, 1, 3},
       {{3.0f, 2}, {2.0f, 3}, {1.9f, 1}, {-1.0f, 0}, {0.0f, 0}, {5e9f, 3}, {kNaN, 4}}},
      {"no split on the feature",
       {RegTree::single_leaf(1.0f, 1.0f)},
       AxisKind::Numeric,
       {},
       {},
       {{-3.0f, 0}, {3.0f, 0}, {kNaN, 1}}},
  };
  for (const Case& c : cases) {
    const TermGrid g = made(c.trees, {0});
    const Axis& axis = g.axes[0];
    EXPECT_EQ(axis.kind, c.kind) << c.name;
    EXPECT_EQ(axis.thresholds, c.thresholds) << c.name;
    EXPECT_EQ(axis.categories, c.categories) << c.name;
    // Each axis adds two slots to its cut points. A numeric axis has one more interval than
    // thresholds, plus missing: 2 thresholds give 4 slots. A categorical axis has one slot per
    // category, plus unseen and missing: 3 categories give 5 slots. A feature with no split gives
    // 2 slots.
    EXPECT_EQ(g.slots0, c.thresholds.size() + c.categories.size() + 2) << c.name;
    // A term of one feature has a single slot on its second axis.
    EXPECT_EQ(g.slots1, 1u) << c.name;
    for (const auto& [value, slot] : c.slots) EXPECT_EQ(axis.slot_of(value), slot) << c.name << " value " << value;
  }
}

// Each leaf's boxes hold the slots whose representative reaches it: the
// missing slot follows the default direction, the unseen slot the route of
// the smallest category not on the axis.
TEST(TermGrid, LeavesHoldTheSlotsThatReachThem) {
  // A box is read as half-open slot ranges: row begin, row end, column begin, column end. {2, 3,
  // 0, 1} is slot 2 of the only column.
  struct Case {
    const char* name;
    RegTree tree;
    std::vector<Box> left, right;
  };
  // A leaf's slots that are not adjacent take separate boxes. In the first case, slots 0 and 2
  // (missing) both go left, giving two boxes around slot 1. In the last case the axis holds only
  // code 2, so the unseen slot stands for code 0 and goes right.
  const std::vector<Case> cases = {
      // Slots: below 1, at or above 1, missing.
      {"missing goes left", numeric_stump(0, 1.0f, 1, 2, true), {{0, 1, 0, 1}, {2, 3, 0, 1}}, {{1, 2, 0, 1}}},
      {"missing goes right", numeric_stump(0, 1.0f, 1, 2, false), {{0, 1, 0, 1}}, {{1, 3, 0, 1}}},
      // Slots: 0, 1, 3, unseen (as 2), missing.
      {"categories 0, 1 and 3 go left", category_stump(0, {0, 3, 1}, 1, 2, false), {{0, 3, 0, 1}}, {{3, 5, 0, 1}}},
      // Slots: 2, unseen (as 0), missing.
      {"category 2 goes left", category_stump(0, {2}, 1, 2, true), {{0, 1, 0, 1}, {2, 3, 0, 1}}, {{1, 2, 0, 1}}},
  };
  for (const Case& c : cases) {
    const TermGrid g = made({c.tree}, {0});
    // The leaves come in node order. node_leaf maps each node index to its leaf index, with the
    // root marked kSplitNode.
    ASSERT_EQ(g.leaves.size(), 2u) << c.name;
    EXPECT_EQ(g.leaves[0].node, 1u) << c.name;
    EXPECT_EQ(g.leaves[0].boxes, c.left) << c.name;
    EXPECT_EQ(g.leaves[1].boxes, c.right) << c.name;
    EXPECT_EQ(g.node_leaf, (std::vector<std::uint32_t>{TermGrid::kSplitNode, 0, 1})) << c.name;
  }
}

// Random pair terms (a numeric and a categorical feature, several trees of
// depth 3): every cell's value is the sum of the trees at a point of the cell,
// and the prefix table sums the cells of its rectangle.
TEST(TermGrid, CellValuesAreTheTreesAtEveryCell) {
  // 20 rounds of 4 full trees of depth 3. Numeric splits on feature 2 use thresholds -2.5 .. 2.5.
  // Categorical splits on feature 5 send one random code and 7 left.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> pick(0, 5);
  std::uniform_real_distribution<float> leaf(-1.0f, 1.0f);
  for (int round = 0; round < 20; ++round) {
    std::vector<RegTree> trees;
    for (int t = 0; t < 4; ++t) {
      RegTree tree = RegTree::single_leaf(0.0f, 1.0f);
      std::vector<std::size_t> open = {0};
      for (int depth = 0; depth < 3; ++depth) {
        std::vector<std::size_t> next;
        for (std::size_t n : open) {
          const bool dl = pick(gen) % 2 == 0;
          const auto [l, r] =
              pick(gen) % 2 == 0
                  ? tree.expand(n, NodeSplit::numeric(2, dl, static_cast<float>(pick(gen)) - 2.5f), leaf(gen), 1,
                                leaf(gen), 1)
                  : tree.expand(n,
                                NodeSplit::categorical(
                                    5, dl, std::vector<std::uint32_t>{static_cast<std::uint32_t>(pick(gen)), 7}),
                                leaf(gen), 1, leaf(gen), 1);
          next.push_back(l);
          next.push_back(r);
        }
        open = next;
      }
      trees.push_back(std::move(tree));
    }
    // Term 0 pairs features 2 and 5, and every tree is assigned to term 0.
    model::EbmInfo info{{{2, 5}}, std::vector<std::uint32_t>(trees.size(), 0), {0.0}, std::nullopt};
    auto g = grid(info, trees, 0);
    ASSERT_TRUE(g);
    // Raw cell values, row-major with slots1 columns: cell (r, c) is at r * slots1 + c.
    auto raw = raw_values(info, trees, 0, *g);
    ASSERT_TRUE(raw);
    const Axis& a = g->axes[0];
    const Axis& b = g->axes[1];
    ASSERT_EQ(b.kind, AxisKind::Categorical);
    for (std::size_t r = 0; r < g->slots0; ++r) {
      for (std::size_t c = 0; c < g->slots1; ++c) {
        std::optional<float> x, y;
        // Each numeric slot is probed at its lower end. Slot 0 is probed at -100, below every
        // threshold; slot r is probed at thresholds[r - 1], where it begins. The missing slot
        // leaves x empty.
        if (r != a.missing_slot()) x = r == 0 ? -100.0f : a.thresholds[r - 1];
        // A categorical slot is probed at its own code; past the listed codes, the unseen slot is
        // probed at unseen_code().
        if (c != b.missing_slot()) y = static_cast<float>(c < b.categories.size() ? b.categories[c] : b.unseen_code());
        double expected = 0.0;
        for (const RegTree& t : trees) {
          // predict_row asks for each feature's value. Any feature other than 2 and 5 is reported
          // missing.
          expected += t.predict_row([&](std::uint32_t f) { return f == 2 ? x : (f == 5 ? y : std::nullopt); });
        }
        EXPECT_NEAR((*raw)[r * g->slots1 + c], expected, 1e-9) << r << "," << c;
      }
    }
    // The prefix table is (slots0 + 1) x (slots1 + 1) with a zero first row and column. Entry (i,
    // j) sums the cells of rows below i and columns below j, so entry (1, 1) is cell (0, 0) and
    // the last entry is the total.
    const std::vector<double> table = TermGrid::prefix(*raw, g->slots0, g->slots1);
    double all = 0.0;
    for (double v : *raw) all += v;
    EXPECT_NEAR(table.back(), all, 1e-9);
    EXPECT_EQ(table[0], 0.0);
    EXPECT_NEAR(table[1 * (g->slots1 + 1) + 1], (*raw)[0], 1e-12);
  }
}

// A chain of splits: `count` distinct thresholds on `feature`, below the leaf at `from`.
void chain(RegTree& tree, std::size_t from, std::uint32_t feature, int count, std::size_t& last) {
  // Each split defaults left at threshold k and the walk continues down the right child (.second).
  // The count thresholds 0 .. count - 1 are therefore distinct, and `last` ends at the deepest
  // right leaf.
  std::size_t node = from;
  for (int k = 0; k < count; ++k)
    node = tree.expand(node, NodeSplit::numeric(feature, true, static_cast<float>(k)), 0.5f, 1, 0.25f, 1).second;
  last = node;
}

// One tree: `thresholds0` splits on feature 0, then `thresholds1` splits on feature 1 below the
// last right leaf. Term 0 pairs the two features, so the grid is (thresholds0 + 2) x (thresholds1
// + 2).
model::BoostedModel pair_model(int thresholds0, int thresholds1) {
  RegTree tree = RegTree::single_leaf(0.0f, 1.0f);
  std::size_t last = 0;
  chain(tree, 0, 0, thresholds0, last);
  chain(tree, last, 1, thresholds1, last);
  model::BoostedModel m;
  m.base_score = {0.0f};
  m.n_features = 2;
  m.push_tree_weighted(std::move(tree), 1.0f);
  m.ebm = model::EbmInfo{{{0, 1}}, {0}, {0.0}, std::nullopt};
  return m;
}

// A grid beyond 2^24 cells is refused by its size alone, before any cell
// exists (a few MB of model file would otherwise ask for gigabytes).
TEST(TermGrid, RefusesGridsAboveTheCellLimit) {
  struct Case {
    int thresholds0, thresholds1;
    std::string expected;
  };
  // The second case is 4097 x 4096 = 16781312 cells, just over 2^24 = 16777216.
  const std::vector<Case> cases = {
      {5000, 5000, "incompatible model for `term`: term 0 has a 5002 x 5002 grid, more than 16777216 cells"},
      {4095, 4094, "incompatible model for `term`: term 0 has a 4097 x 4096 grid, more than 16777216 cells"},
  };
  for (const Case& c : cases) {
    const model::BoostedModel m = pair_model(c.thresholds0, c.thresholds1);
    ASSERT_TRUE(m.validate_structure());
    const auto shapes = shape_functions(m);
    ASSERT_FALSE(shapes);
    EXPECT_EQ(shapes.error().display(), c.expected);
    // The single term is refused on its own as well.
    EXPECT_FALSE(term_shape(m, 0));
  }
  // The largest grid passes.
  const model::BoostedModel m = pair_model(4094, 4094);
  auto g = grid(*m.ebm, m.trees(), 0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->cells(), std::size_t{1} << 24);
}

TEST(TermShape, CellsAreSlotsOfBothAxesAndRefuseOtherWidths) {
  // The numeric axis has 4 slots: below 1, [1, 2), at or above 2, missing. The categorical axis
  // has 3 slots: code 4, unseen, missing. This gives 12 cells, where cell i holds i / 2.
  TermShape shape;
  shape.features = {0, 3};
  TermAxis numeric;
  numeric.thresholds = {1.0f, 2.0f};
  TermAxis categorical;
  categorical.kind = AxisKind::Categorical;
  categorical.categories = {4};
  shape.axes = {numeric, categorical};
  shape.values.resize(4 * 3);
  for (std::size_t i = 0; i < shape.values.size(); ++i) shape.values[i] = static_cast<double>(i) / 2.0;
  struct Case {
    std::vector<float> x;
    std::size_t cell;
  };
  // Each cell is row * 3 + column. (1.5, 9) is row 1 with unseen column 1, giving cell 4. (2, NaN)
  // is row 2 with missing column 2, giving 8. (NaN, NaN) is row 3, column 2, giving 11.
  for (const Case& c : std::vector<Case>{{{0.0f, 4.0f}, 0}, {{1.5f, 9.0f}, 4}, {{kNaN, kNaN}, 11}, {{2.0f, kNaN}, 8}}) {
    EXPECT_EQ(*shape.cell(c.x), c.cell);
    EXPECT_EQ(*shape.value(c.x), static_cast<double>(c.cell) / 2.0);
  }
  // The width must equal the number of term features. Both 3 and 1 are refused, and value() fails
  // along with cell().
  for (const std::vector<float>& x : {std::vector<float>{1, 2, 3}, std::vector<float>{1}}) {
    const auto cell = shape.cell(x);
    ASSERT_FALSE(cell);
    EXPECT_EQ(cell.error().display(),
              fmt::format("dimension mismatch: term feature values (expected 2, got {})", x.size()));
    EXPECT_FALSE(shape.value(x));
  }
}

TEST(TermShape, WholeModelRefusals) {
  model::BoostedModel plain;
  plain.base_score = {0.0f};
  // A model with no ebm info is not an EBM.
  plain.push_tree_weighted(RegTree::single_leaf(1.0f, 1.0f), 1.0f);
  EXPECT_EQ(shape_functions(plain).error().display(),
            "incompatible model for `model`: not an EBM: train it with `booster = ebm`");
  EXPECT_EQ(term_shape(plain, 0).error().display(),
            "incompatible model for `model`: not an EBM: train it with `booster = ebm`");
  const model::BoostedModel m = pair_model(2, 1);
  // pair_model has a single term, so index 1 is out of range.
  EXPECT_EQ(term_shape(m, 1).error().display(), "incompatible model for `term`: the model has 1 terms, got 1");
  EXPECT_TRUE(term_shape(m, 0));
}

// Trained EBMs: the intercept plus every term's value at a row is the model's
// margin there, for classic bagged models with pairs and categorical
// features, Boulevard EBMs, and data with missing values.
TEST(TermShape, ShapesAddUpToTheMargins) {
  using training::testing::params;
  struct Case {
    const char* name;
    nlohmann::json flat;
    double missing;
  };
  const std::vector<Case> cases = {
      {"3 bags, pairs", {{"ebm_outer_bags", 3}, {"ebm_bag_fraction", 0.7}, {"ebm_interactions", 3}}, 0.0},
      {"3 bags, pairs, missing values",
       {{"ebm_outer_bags", 3}, {"ebm_bag_fraction", 0.7}, {"ebm_interactions", 2}, {"subsample", 0.8}},
       0.2},
      {"Boulevard with pairs", {{"ebm_boulevard", true}, {"ebm_interactions", 2}}, 0.1},
      {"exact method", {{"ebm_interactions", 1}, {"tree_method", "exact"}}, 0.1},
  };
  for (const Case& c : cases) {
    // Synthetic regression data with c.missing passed through, then copied into a dense matrix so
    // that feature 3 can be retyped.
    data::DMatrix d = training::testing::synthetic(300, 4, 11, training::testing::Task::Regression, c.missing);
    // Feature 3 categorical: codes 0 .. 5.
    std::vector<float> values(300 * 4);
    for (std::uint64_t r = 0; r < 300; ++r) {
      for (std::uint64_t f = 0; f < 4; ++f) {
        const auto v = d.get(r, f);
        // Feature 3 becomes floor(|v| * 3), a non-negative integer code. Absent entries stay NaN.
        values[r * 4 + f] = f == 3 ? (v ? std::floor(std::fabs(*v) * 3.0f) : kNaN) : (v ? *v : kNaN);
      }
    }
    auto dense = data::DMatrix::from_dense_vec(values, 300, 4);
    ASSERT_TRUE(dense);
    auto labelled = std::move(*dense).with_label_matrix(*d.labels(), 1);
    ASSERT_TRUE(labelled);
    // Type 1 marks feature 3 categorical.
    auto typed_or = std::move(*labelled).with_feature_types(std::vector<std::uint8_t>{0, 0, 0, 1});
    ASSERT_TRUE(typed_or);
    const data::DMatrix& typed = *typed_or;
    nlohmann::json flat = c.flat;
    flat["booster"] = "ebm";
    flat["max_depth"] = 2;
    flat["eta"] = 0.3;
    const auto p = params(flat);
    auto model = training::train(p, typed, 8);
    ASSERT_TRUE(model) << c.name << ": " << model.error().display();
    const auto shapes = shape_functions(*model);
    ASSERT_TRUE(shapes) << c.name;
    ASSERT_EQ(shapes->shapes.size(), model->ebm->terms.size());
    // More terms than the 4 features shows that pair terms were added.
    EXPECT_GT(model->ebm->terms.size(), 4u) << c.name;
    const auto margins = predict_margin(*model, typed, std::nullopt);
    ASSERT_TRUE(margins);
    for (std::uint64_t r = 0; r < typed.n_rows(); ++r) {
      double sum = shapes->intercept;
      // The tolerance scales with the sum of magnitudes, so terms that cancel are still held to a
      // relative bound.
      double scale = std::fabs(shapes->intercept);
      for (const TermShape& s : shapes->shapes) {
        std::vector<float> x;
        // Absent entries are passed as NaN so they reach the missing slot.
        for (std::uint32_t f : s.features) x.push_back(typed.get(r, f).value_or(kNaN));
        const double v = *s.value(x);
        sum += v;
        scale += std::fabs(v);
      }
      ASSERT_NEAR(sum, margins->values[r], 1e-5 * scale) << c.name << " row " << r;
    }
  }
}

}  // namespace
}  // namespace kelvara::ebm
