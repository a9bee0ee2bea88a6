// Prediction entry points: data checks, iteration ranges, base margins, the
// linear booster and linear leaves, the transform and distributions.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "forest_fixtures.hpp"
#include "model/predict/predict.hpp"
#include "model/predict/reference.hpp"
#include "model_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::model {
namespace {

using testing::objective_named;
using testing::dense;
using testing::bits_of;
using testing::Layout;
using testing::scalar_model;
using testing::stump;

// Half-open range: range(0, 9) covers iterations 0 through 8, printed as 0..9 in errors, and
// range(1, 1) is empty.
Iterations range(std::size_t a, std::size_t b) { return Iterations{Bound::included(a), Bound::excluded(b)}; }

TEST(PredictEntry, RefusesDataThatDoesNotFitTheModel) {
  const BoostedModel m = scalar_model(2, 2);  // 3 features, 2 outputs
  // Only ever given failed results; it returns the error text, so each check pins the exact
  // message.
  const auto text = [](const auto& r) { return r.error().display(); };
  // One column too many, even an empty one, and one too few.
  EXPECT_EQ(text(predict_margin(m, dense(std::vector<float>(8, testing::kNaN), 2, 4), std::nullopt)),
            "dimension mismatch: prediction feature count (expected 3, got 4)");
  // Leaf prediction runs the same feature-count check as margin prediction.
  EXPECT_EQ(text(predict_leaf(m, dense(std::vector<float>(4, 0.0f), 2, 2), std::nullopt)),
            "dimension mismatch: prediction feature count (expected 3, got 2)");
  // Three base margins per row fit neither rows nor rows x outputs.
  auto with3 = dense(std::vector<float>(6, 0.0f), 2, 3).with_base_margin(std::vector<float>(6, 1.0f));
  // With 2 rows and 2 outputs, the accepted lengths are 2 and 4; 6 matches neither, and the
  // message quotes the per-cell length 4.
  EXPECT_EQ(text(predict_margin(m, *with3, std::nullopt)),
            "dimension mismatch: prediction base_margin length (expected 4, got 6)");
  // The end bound is checked against the model's 2 iterations before any tree runs.
  EXPECT_EQ(text(predict_margin(m, dense(std::vector<float>(6, 0.0f), 2, 3), range(0, 9))),
            "incompatible model for `iterations`: 0..9 is out of range for a model with 2 iterations");
}

TEST(PredictEntry, BaseMarginsReplaceTheIntercepts) {
  const BoostedModel m = scalar_model(1, 2);  // trees: stump(f0) 0/-0, stump(f1) 1/-1; base 0.5
  const std::vector<float> x = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
  // Traced: row 0 has f0 = 0 and f1 = 0, so both trees go left, giving 0.5 + 0 and 0.5 + 1; row 1
  // goes right, giving 0.5 - 0 and 0.5 - 1.
  EXPECT_EQ(predict_margin(m, dense(x, 2, 3), std::nullopt)->values, (std::vector<float>{0.5f, 1.5f, 0.5f, -0.5f}));
  // One base margin per row is broadcast to every output.
  auto per_row = dense(x, 2, 3).with_base_margin(std::vector<float>{10.0f, 20.0f});
  // The intercept 0.5 is dropped: row 0 gives 10 + 0 and 10 + 1, and row 1 gives 20 - 0 and 20 -
  // 1.
  EXPECT_EQ(predict_margin(m, *per_row, std::nullopt)->values, (std::vector<float>{10.0f, 11.0f, 20.0f, 19.0f}));
  auto per_cell = dense(x, 2, 3).with_base_margin(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
  // Cells are row-major: row 0 takes 1 and 2 and row 1 takes 3 and 4, so the results are 1 + 0, 2
  // + 1, 3 - 0 and 4 - 1.
  EXPECT_EQ(predict_margin(m, *per_cell, std::nullopt)->values, (std::vector<float>{1.0f, 3.0f, 3.0f, 3.0f}));
  // No rows, and an empty tree range.
  EXPECT_TRUE(predict_margin(m, data::DMatrix(0, 3, data::DenseStorage{}), std::nullopt)->values.empty());
  // An empty tree range still puts the intercept in every cell.
  EXPECT_EQ(margin_from_trees(m, dense(x, 2, 3), 1, 1), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
}

TEST(PredictEntry, IterationRangesSelectTrees) {
  BoostedModel m = scalar_model(4);
  const auto d = dense({0.0f, 0.0f, 0.0f}, 1, 3);  // every tree goes left: leaf t
  // Trees 1 and 2 add their leaves 1 and 2 to the intercept; trees 0 and 3 fall outside the range.
  EXPECT_EQ(predict_margin(m, d, range(1, 3))->values, (std::vector<float>{0.5f + 1.0f + 2.0f}));
  m.best_iteration = 1;  // the default range ends after the best iteration
  // With best_iteration 1 the default range is 0..2, so the margin is 0.5 + 0 + 1 = 1.5.
  EXPECT_EQ(predict_margin(m, d, std::nullopt)->values, (std::vector<float>{1.5f}));
  EXPECT_EQ(predict_leaf(m, d, std::nullopt)->trees, 2u);
  // predict_leaf_all takes every tree and ignores best_iteration.
  EXPECT_EQ(predict_leaf_all(m, d)->trees, 4u);
}

TEST(PredictEntry, ShrunkModelsOnlyPredictPrefixes) {
  BoostedModel m = scalar_model(5);
  m.shrinkage = Shrinkage{{1.0, 0.5, 0.5, 0.5, 0.5}, m.base_score};
  // The per-tree scales and intercepts from scaling replace the model's weights and base score, so
  // the structure check below passes.
  const ShrinkageScaling s = m.shrinkage->scaling(5, 1);
  m.tree_weights = TreeWeights(s.scales);
  m.base_score = s.intercepts;
  ASSERT_TRUE(m.validate_structure());
  const auto d = dense({0.0f, 0.0f, 0.0f}, 1, 3);
  // A range starting at 0 is accepted even on a shrunk model.
  EXPECT_TRUE(predict_margin(m, d, range(0, 5)));
  EXPECT_EQ(predict_margin(m, d, range(2, 5)).error().display(),
            "incompatible model for `iterations`: a model trained with model shrinkage rescales its earlier "
            "iterations every iteration, so a range starting at iteration 2 has no meaning; use a range starting at 0");
}

TEST(PredictEntry, LeafIndicesCoverWholeIterationsFromZero) {
  // Three iterations of 2 trees each, so a full range yields 6 leaf ids per row.
  BoostedModel m = scalar_model(3, 2);  // T = 2
  std::vector<tree::RegTree> trees = m.trees();
  // Tree 1 becomes a single leaf, so that tree reports id 0 for every row.
  trees[1] = tree::RegTree::single_leaf(4.0f, 1.0f);
  m.set_trees(trees);
  const auto d = dense({0.0f, 9.0f, 0.0f}, 1, 3);
  const auto leaves = predict_leaf(m, d, range(0, 3));
  ASSERT_TRUE(leaves);
  EXPECT_EQ(leaves->trees, 6u);
  EXPECT_EQ(leaves->ids, (std::vector<std::uint32_t>{1, 0, 1, 1, 2, 1}));  // a root leaf is 0
  // Any start other than 0 fails before a tree is walked.
  EXPECT_EQ(predict_leaf(m, d, range(1, 3)).error().display(),
            "invalid parameter `iterations`: leaf prediction supports only ranges starting at iteration 0; slice "
            "the model instead");
}

TEST(PredictEntry, LinearBoosterIgnoresTheRange) {
  // The model has no trees, only the linear booster, with 2 outputs over 3 features.
  BoostedModel m = scalar_model(0, 2);
  // Weights run feature by feature with outputs innermost: row 0 has x0 = 1 and x2 = 2, so output
  // 0 gets 1*1 + 2*5 = 11 and output 1 gets 1*2 + 2*6 = 14, on top of 0.5 and the bias.
  m.linear = LinearModel{{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {0.25f, -0.25f}};
  ASSERT_TRUE(m.validate_structure());
  // Missing cells add nothing; the bias comes first.
  const std::vector<float> x = {1.0f, testing::kNaN, 2.0f, 0.0f, 1.0f, testing::kNaN};
  // Each layout encodes the same missing cells, and all of them must give the same margins.
  for (Layout layout : {Layout::DenseNaN, Layout::DenseMarker, Layout::Sparse}) {
    const auto d = testing::make_matrix(x, 2, 3, layout);
    EXPECT_EQ(predict_margin(m, d, std::nullopt)->values,
              (std::vector<float>{0.5f + 0.25f + 1.0f + 10.0f, 0.5f - 0.25f + 2.0f + 12.0f, 0.5f + 0.25f + 3.0f,
                                  0.5f - 0.25f + 4.0f}));
    // Tree bounds do not reach the linear booster: 7..9 and 0..0 give equal margins.
    EXPECT_EQ(margin_from_trees(m, d, 7, 9), margin_from_trees(m, d, 0, 0));
  }
  // Rounding order against the reference on many rows and both pool sizes.
  std::mt19937 gen(4);
  testing::TreeShape shape;
  shape.n_features = 3;
  const auto values = testing::random_values(gen, 700, shape);
  const auto d = testing::make_matrix(values, 700, 3, Layout::Sparse);
  // The reference is computed once, and both pool sizes must reproduce its bits.
  const auto want = bits_of(reference::margins(m, d, 0, 0, [](std::size_t) { return 1.0f; }));
  for (std::size_t threads : {1u, 8u}) {
    pool::testing::on_threads(threads, [&] { EXPECT_EQ(bits_of(predict_margin(m, d, std::nullopt)->values), want); });
  }
}

// Stumps on feature 0 whose leaves are linear in features 1 and 2.
tree::RegTree linear_stump(float a, float b) {
  tree::RegTree t = stump(0, 1.0f, -1.0f);
  // These lists attach linear terms to the stump's nodes; a and b differ between calls, so trees 5
  // and 8 give different values.
  t.linear = tree::LinearLeaves{{0, 0, 2, 3}, {0.0, 0.5, a}, {1, 2, 2}, {b, -1.25, 0.75}};
  return t;
}

TEST(PredictEntry, LinearLeavesRunRowByRow) {
  std::mt19937 gen(8);
  testing::TreeShape shape;
  shape.n_features = 3;
  // 12 trees over 2 outputs; trees 5 and 8 are then replaced by linear-leaf stumps.
  BoostedModel m = testing::random_model(gen, 12, shape, 2, 1);
  std::vector<tree::RegTree> trees = m.trees();
  trees[5] = linear_stump(0.3f, 1.7f);
  trees[8] = linear_stump(-2.0f, 0.1f);
  m.set_trees(trees);
  ASSERT_TRUE(m.validate_structure());
  const auto weight = [](std::size_t) { return 1.0f; };
  // A tiny batch and two sizes on either side of 1024 rows.
  for (std::size_t rows : {3u, 1023u, 1024u}) {
    const auto values = testing::random_values(gen, rows, shape);
    for (Layout layout : {Layout::DenseNaN, Layout::DenseMarker, Layout::Sparse}) {
      const auto d = testing::make_matrix(values, rows, 3, layout);
      // Bounds are end-exclusive, so only 0..12 contains trees 5 and 8; the other ranges check the
      // trees around them.
      for (auto [a, b] : {std::pair<std::size_t, std::size_t>{0, 12}, {0, 4}, {6, 8}, {9, 12}}) {
        const auto want = bits_of(reference::margins(m, d, a, b, weight));
        for (std::size_t threads : {1u, 8u}) {
          // The comparison is bit for bit, so a change in summation order fails the test, not only
          // a change in value.
          pool::testing::on_threads(threads, [&] { EXPECT_EQ(bits_of(margin_from_trees(m, d, a, b)), want) << rows; });
        }
      }
    }
  }
}

TEST(PredictTransform, SoftmaxClassTiesGoToTheLaterClass) {
  const ModelObjective softmax = objective_named("multi:softmax", 3);
  // Two rows of three margins: row 0 ties at 3 for classes 1 and 2, and row 1 peaks at class 0.
  PredictionArray margins{{1.0f, 3.0f, 3.0f, 5.0f, -1.0f, 0.0f}, 2, 3};
  const PredictionArray classes = transform_model_margins(softmax, 1, margins, 0.0);
  EXPECT_EQ(classes.width, 1u);
  // The tie in row 0 resolves to class 2.
  EXPECT_EQ(classes.values, (std::vector<float>{2.0f, 0.0f}));
  // Width 1 gives class 0; a buffer shorter than a row stays as it is.
  std::vector<float> one = {7.0f, 8.0f};
  // With width 1 every value is its own row, so each becomes class 0; the return value is the
  // output width.
  EXPECT_EQ(transform_margins_in_place(softmax, 1, one, 1, 0.0), 1u);
  EXPECT_EQ(one, (std::vector<float>{0.0f, 0.0f}));
  std::vector<float> short_buffer = {7.0f, 8.0f};
  // A width of 3 with only 2 values forms no full row, so nothing is rewritten.
  EXPECT_EQ(transform_margins_in_place(softmax, 1, short_buffer, 3, 0.0), 1u);
  EXPECT_EQ(short_buffer, (std::vector<float>{7.0f, 8.0f}));

  // The loss's transform: logistic margins become probabilities.
  const PredictionArray probs =
      transform_model_margins(objective_named("binary:logistic"), 1, PredictionArray{{0.0f, 2.0f}, 2, 1}, 0.0);
  // The logistic of 0 is exactly 0.5.
  EXPECT_EQ(probs.values[0], 0.5f);
  EXPECT_NEAR(probs.values[1], 1.0 / (1.0 + std::exp(-2.0)), 1e-6);

  // A stored loss name cannot be rebuilt: margins are the predictions.
  const PredictionArray raw =
      transform_model_margins(ModelObjective(NamedLoss{"my_loss"}), 1, PredictionArray{{1.5f, -2.0f}, 2, 1}, 0.0);
  EXPECT_EQ(raw.values, (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(raw.width, 1u);
}

TEST(PredictDistribution, ParametersFromClampedMargins) {
  BoostedModel normal = scalar_model(0, 2);
  normal.objective = objective_named("dist:normal");
  normal.n_targets = 1;
  // Output 0 is taken as p1; the second margin, 40, is clamped to 30 before exp, so p2 = exp(30).
  normal.base_score = {1.25f, 40.0f};
  ASSERT_TRUE(normal.validate_structure());
  const auto d = dense({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 2, 3);
  const auto dists = predict_distribution(normal, d, std::nullopt);
  ASSERT_TRUE(dists);
  ASSERT_EQ(dists->size(), 2u);
  EXPECT_EQ((*dists)[0].family, objective::DistFamily::Normal);
  EXPECT_EQ((*dists)[0].p1, 1.25);
  EXPECT_EQ((*dists)[0].p2, std::exp(30.0));

  BoostedModel poisson = scalar_model(0, 1);
  poisson.objective = objective_named("dist:poisson");
  // Poisson uses one output: p1 = exp(0.5) and p2 stays 0.
  poisson.base_score = {0.5f};
  ASSERT_TRUE(poisson.validate_structure());
  auto low = dense({0.0f, 0.0f, 0.0f}, 1, 3).with_base_margin(std::vector<float>{-1000.0f});
  const auto p = predict_distribution(poisson, dense({0.0f, 0.0f, 0.0f}, 1, 3), std::nullopt);
  EXPECT_EQ((*p)[0].p1, std::exp(0.5));
  EXPECT_EQ((*p)[0].p2, 0.0);
  // A base margin of -1000 is clamped to -30, so p1 = exp(-30).
  EXPECT_EQ((*predict_distribution(poisson, *low, std::nullopt))[0].p1, std::exp(-30.0));

  // The objective is checked before the data.
  EXPECT_EQ(predict_distribution(scalar_model(1), dense({0.0f}, 1, 1), std::nullopt).error().display(),
            "incompatible model for `objective`: `reg:squarederror` does not predict distributions; train with a "
            "`dist:*` objective");
}

}  // namespace
}  // namespace kelvara::model
