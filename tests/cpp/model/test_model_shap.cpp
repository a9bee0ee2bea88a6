// SHAP: the quadrature rule, the tree walks against brute-force Shapley values
// of the cover-weighted conditional expectation, contributions and
// interactions over models, ranges, layouts and thread counts, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "forest_fixtures.hpp"
#include "model/predict/predict.hpp"
#include "model/shap/forest.hpp"
#include "model/shap/quadrature.hpp"
#include "model/shap/shap.hpp"
#include "model/shap/walk.hpp"
#include "model_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::model {
namespace {

using testing::Layout;
using testing::TreeShape;

// Iterations from a up to, but excluding, b.
Iterations range(std::size_t a, std::size_t b) { return Iterations{Bound::included(a), Bound::excluded(b)}; }

// Leaves get random covers (some zero when asked), parents the sum of their
// children's; children of a grown tree follow their parent in the node array.
void random_covers(std::mt19937& gen, tree::RegTree& t, double zero = 0.0) {
  std::uniform_real_distribution<float> cover(0.25f, 4.0f);
  std::bernoulli_distribution is_zero(zero);
  for (std::size_t n = t.nodes.size(); n-- > 0;) {
    tree::Node& node = t.nodes[n];
    node.sum_hess = node.is_leaf() ? (is_zero(gen) ? 0.0f : cover(gen))
                                   : t.nodes[node.left].sum_hess + t.nodes[node.right].sum_hess;
  }
}

// A random model in which every tree gets random leaf covers and parent covers equal to the sums
// of their children.
BoostedModel covered_model(std::mt19937& gen, std::size_t n_trees, const TreeShape& shape, std::size_t n_outputs = 1,
                           std::size_t num_parallel_tree = 1) {
  BoostedModel m = testing::random_model(gen, n_trees, shape, n_outputs, num_parallel_tree);
  for (tree::RegTree& t : m.trees_mut()) random_covers(gen, t);
  return m;
}

// The cover-weighted expectation of tree t given the features in `known`
// (bit f set) at row `row`, by the walk's own fractions.
double conditional(const tree::RegTree& t, std::size_t n, std::uint32_t known, const data::DMatrix& d,
                   std::size_t row) {
  const tree::Node& node = t.nodes[n];
  if (node.is_leaf()) return node.leaf_value;
  const std::uint32_t f = node.split_feature;
  if ((known >> f) & 1u) {
    const bool left = tree::RegTree::goes_left(t.categories, node, d.get(row, f));
    return conditional(t, static_cast<std::size_t>(left ? node.left : node.right), known, d, row);
  }
  const double a = conditional(t, node.left, known, d, row);
  const double b = conditional(t, node.right, known, d, row);
  const float w = node.sum_hess;
  if (w == 0.0f) return 0.5 * (a + b);
  return std::max(t.nodes[node.left].sum_hess / w, 1e-12f) * a + std::max(t.nodes[node.right].sum_hess / w, 1e-12f) * b;
}

// Computed in double, so the weights below stay exact for the small feature counts used.
double factorial(std::size_t n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// Exact Shapley values (with the expectation as the bias) of output o of a
// scalar model: every tree's game, weighted by its tree weight.
std::vector<double> brute_contribs(const BoostedModel& m, const data::DMatrix& d, std::size_t row, std::size_t o) {
  const std::size_t F = m.n_features;
  std::vector<double> phi(F + 1, 0.0);
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    if (m.output_of_tree(t) != o) continue;
    const tree::RegTree& tree = m.trees()[t];
    const double w = m.tree_weights.weight(t);
    for (std::size_t i = 0; i < F; ++i) {
      for (std::uint32_t s = 0; s < (1u << F); ++s) {
        if ((s >> i) & 1u) continue;
        const std::size_t k = static_cast<std::size_t>(std::popcount(s));
        const double weight = factorial(k) * factorial(F - k - 1) / factorial(F);
        phi[i] += w * weight * (conditional(tree, 0, s | (1u << i), d, row) - conditional(tree, 0, s, d, row));
      }
    }
    phi[F] += w * conditional(tree, 0, 0, d, row);
  }
  return phi;
}

// Exact Shapley interaction index of features i != j (half of the pair's
// total interaction, as it appears on each side of the diagonal).
double brute_interaction(const BoostedModel& m, const data::DMatrix& d, std::size_t row, std::size_t i, std::size_t j) {
  const std::size_t F = m.n_features;
  double out = 0.0;
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    const tree::RegTree& tree = m.trees()[t];
    const double w = m.tree_weights.weight(t);
    for (std::uint32_t s = 0; s < (1u << F); ++s) {
      if (((s >> i) & 1u) || ((s >> j) & 1u)) continue;
      const std::size_t k = static_cast<std::size_t>(std::popcount(s));
      const double weight = factorial(k) * factorial(F - k - 2) / (2.0 * factorial(F - 1));
      const std::uint32_t si = s | (1u << i), sj = s | (1u << j);
      out += w * weight *
             (conditional(tree, 0, si | sj, d, row) - conditional(tree, 0, si, d, row) -
              conditional(tree, 0, sj, d, row) + conditional(tree, 0, s, d, row));
    }
  }
  return out;
}

// Contributions are laid out by row, then output, then features + 1 entries, with the bias last.
float cell(const AttributionArray& a, std::size_t r, std::size_t o, std::size_t f) {
  return a.values[(r * a.outputs + o) * (a.features + 1) + f];
}
// Interactions hold a (features + 1) square per row and output, with the bias as the last row and
// column.
float icell(const AttributionArray& a, std::size_t r, std::size_t o, std::size_t j, std::size_t k) {
  const std::size_t s = a.features + 1;
  return a.values[((r * a.outputs + o) * s + j) * s + k];
}

TEST(ShapQuadrature, MatchesTheRuleAndIntegratesPolynomials) {
  const QuadratureRule& rule = shap_rule();
  // Each call returns the same object.
  EXPECT_EQ(&rule, &shap_rule());
  const float points[] = {0.000394224f, 0.0103361f, 0.0562799f, 0.166695f, 0.350129f, 0.581812f, 0.807003f, 0.960684f};
  const float weights[] = {0.00200990f, 0.0226088f, 0.0744218f, 0.148078f, 0.214606f, 0.239285f, 0.199772f, 0.0992186f};
  // The listed values carry six significant digits.
  for (int k = 0; k < 8; ++k) {
    EXPECT_NEAR(rule.points[k], points[k], 5e-6 * points[k]) << k;
    EXPECT_NEAR(rule.weights[k], weights[k], 5e-6 * weights[k]) << k;
  }
  for (int k = 0; k < 8; ++k) {
    double sum = 0.0;
    // The sum of w_i u_i^k must equal the integral of u^k over [0, 1], which is 1/(k+1), for every
    // k up to 7.
    for (int i = 0; i < 8; ++i) sum += rule.weights[i] * std::pow(static_cast<double>(rule.points[i]), k);
    EXPECT_NEAR(sum, 1.0 / (k + 1), 2e-6) << "u^" << k;
  }
}

TEST(ShapForestBuild, FractionsExpectationsAndRefusals) {
  // Zero-cover parent: halves; zero-cover child under a covered parent: 1e-12.
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 0.0f);
  t.expand(0, tree::NodeSplit::numeric(0, true, 0.5f), 1.0f, 0.0f, 3.0f, 0.0f);
  t.expand(2, tree::NodeSplit::numeric(1, true, 0.5f), 5.0f, 2.0f, 7.0f, 0.0f);
  // Node 2 gets cover 2, all of it in its left child of value 5, so its fractions are 1 and the
  // 1e-12 floor, and its expectation is 5 plus 1e-12 x 7.
  t.nodes[2].sum_hess = 2.0f;
  BoostedModel m;
  m.n_features = 2;
  m.base_score = {0.0f};
  m.set_trees({t});
  const ShapForest forest = *shap_forest(m, 1, 1);
  // The root was created with cover 0, so its fraction is a half, and the bias follows as 0.5 x (1
  // + 5) = 3.
  EXPECT_EQ(forest.trees[0].nodes[0].first_fraction, 0.5f);
  EXPECT_EQ(forest.trees[0].nodes[2].first_fraction, 1.0f);
  EXPECT_EQ(forest.trees[0].nodes[2].second_fraction, 1e-12f);
  EXPECT_EQ((std::vector<std::uint32_t>{0, 1}), forest.trees[0].features);
  EXPECT_DOUBLE_EQ(root_mean_value(t, 0), 0.5 * (1.0 + 5.0));
  EXPECT_FLOAT_EQ(forest.bias[0], 3.0f);

  // A negative or NaN cover on node 4 is refused both when the forest is built and when
  // interactions are requested.
  for (const float bad : {-1.0f, std::nanf("")}) {
    BoostedModel b = m;
    b.trees_mut()[0].nodes[4].sum_hess = bad;
    const auto r = shap_forest(b, 1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "model format error: QuadratureTreeSHAP is undefined for trees with negative node cover");
    const auto p = predict_interactions(b, *data::DMatrix::from_dense_vec({0.0f, 0.0f}, 1, 2), std::nullopt);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), error::Kind::MalformedModel);
  }
}

TEST(ShapContribs, MatchBruteForceShapleyValues) {
  std::mt19937 gen(11);
  TreeShape shape;
  shape.n_features = 4;
  shape.max_depth = 5;
  shape.categorical = {false, true, false, false};
  BoostedModel m = covered_model(gen, 6, shape);
  m.tree_weights = TreeWeights({1.0f, 0.5f, 2.0f, 1.0f, 0.25f, 1.5f});
  const std::size_t rows = 13;  // one 8-row group and five single rows
  const data::DMatrix d = testing::make_matrix(testing::random_values(gen, rows, shape), rows, 4, Layout::DenseNaN);
  const AttributionArray c = *predict_contribs(m, d, std::nullopt);
  const std::vector<float> init = initial_margins(m.base_score, d);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<double> phi = brute_contribs(m, d, r, 0);
    // The exact values leave out the base score, while the result's bias entry includes it.
    phi[4] += init[r];
    for (std::size_t f = 0; f <= 4; ++f) {
      EXPECT_NEAR(cell(c, r, 0, f), phi[f], 2e-5 * (1.0 + std::fabs(phi[f]))) << r << " " << f;
    }
  }
}

TEST(ShapContribs, SumToTheMarginAcrossLayoutsOutputsAndRanges) {
  std::mt19937 gen(5);
  TreeShape shape;
  shape.n_features = 6;
  shape.categorical = {false, false, true};
  struct Case {
    std::size_t outputs, parallel, leaf_vector, trees;
  };
  // Cases: one output; three outputs with two parallel trees; three outputs with vector leaves of
  // length 3.
  for (const Case k : {Case{1, 1, 0, 8}, Case{3, 2, 0, 18}, Case{3, 1, 3, 5}}) {
    TreeShape s = shape;
    s.leaf_vector = k.leaf_vector;
    BoostedModel m = covered_model(gen, k.trees, s, k.outputs, k.parallel);
    std::vector<float> weights(k.trees);
    for (float& w : weights) w = 0.5f + static_cast<float>(gen() % 4) * 0.25f;
    m.tree_weights = TreeWeights(weights);
    const std::size_t rows = 21;
    const std::vector<float> values = testing::random_values(gen, rows, s);
    for (const Layout layout : {Layout::DenseNaN, Layout::DenseMarker, Layout::Sparse}) {
      const data::DMatrix d = testing::make_matrix(values, rows, 6, layout);
      // The whole model, and the first iteration only.
      for (const std::optional<Iterations>& it : {std::optional<Iterations>{}, std::optional{range(0, 1)}}) {
        const AttributionArray c = *predict_contribs(m, d, it);
        const PredictionArray margin = *predict_margin(m, d, it);
        // Six features plus the bias entry per row and output.
        ASSERT_EQ(c.values.size(), rows * k.outputs * 7);
        for (std::size_t r = 0; r < rows; ++r) {
          for (std::size_t o = 0; o < k.outputs; ++o) {
            double sum = 0.0;
            for (std::size_t f = 0; f <= 6; ++f) sum += cell(c, r, o, f);
            // Contributions, bias included, must add up to the margin of the same iteration range.
            EXPECT_NEAR(sum, margin.values[r * k.outputs + o], 1e-4 * (1.0 + std::fabs(sum)))
                << k.outputs << " " << static_cast<int>(layout) << " " << r << " " << o;
          }
        }
      }
    }
  }
}

// Contributions and interactions must be identical on 1 and 8 threads, and a row's result must not
// depend on the batch it is walked in.
TEST(ShapContribs, GroupsSingleRowsAndThreadCountsAgreeBitForBit) {
  std::mt19937 gen(9);
  TreeShape shape;
  shape.n_features = 5;
  shape.categorical = {true};
  const BoostedModel m = covered_model(gen, 12, shape, 2);
  const std::size_t rows = 45;
  const std::vector<float> values = testing::random_values(gen, rows, shape);
  const data::DMatrix d = testing::make_matrix(values, rows, 5, Layout::DenseNaN);
  const auto contribs = [&](std::size_t threads) {
    return pool::testing::on_threads(threads, [&] { return predict_contribs(m, d, std::nullopt)->values; });
  };
  const auto interactions = [&](std::size_t threads) {
    return pool::testing::on_threads(threads, [&] { return predict_interactions(m, d, std::nullopt)->values; });
  };
  const std::vector<float> c1 = contribs(1);
  EXPECT_EQ(testing::bits_of(c1), testing::bits_of(contribs(8)));
  EXPECT_EQ(testing::bits_of(interactions(1)), testing::bits_of(interactions(8)));
  // Row 3 walked in a group of eight and alone.
  const std::vector<float> one(values.begin() + 3 * 5, values.begin() + 4 * 5);
  const AttributionArray alone = *predict_contribs(m, testing::make_matrix(one, 1, 5, Layout::DenseNaN), std::nullopt);
  // Row 3's entries: two outputs x (five features + bias) = 12 floats from offset 36.
  const std::vector<float> in_group(c1.begin() + 3 * 12, c1.begin() + 4 * 12);
  EXPECT_EQ(testing::bits_of(alone.values), testing::bits_of(in_group));
}

TEST(ShapInteractions, SymmetricRowsSumToContributionsAndMatchBruteForce) {
  std::mt19937 gen(3);
  TreeShape shape;
  shape.n_features = 4;
  shape.max_depth = 4;
  shape.categorical = {false, false, true};
  BoostedModel m = covered_model(gen, 5, shape);
  m.tree_weights = TreeWeights({1.0f, 0.5f, 2.0f, 1.0f, 0.75f});
  const std::size_t rows = 10;
  const data::DMatrix d = testing::make_matrix(testing::random_values(gen, rows, shape), rows, 4, Layout::Sparse);
  const AttributionArray in = *predict_interactions(m, d, std::nullopt);
  const AttributionArray c = *predict_contribs(m, d, std::nullopt);
  ASSERT_EQ(in.values.size(), rows * 25);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j <= 4; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k <= 4; ++k) {
        sum += icell(in, r, 0, j, k);
        // Symmetry must hold exactly, not just within tolerance.
        EXPECT_EQ(icell(in, r, 0, j, k), icell(in, r, 0, k, j));
        if (j < 4 && k < 4 && j != k) {
          EXPECT_NEAR(icell(in, r, 0, j, k), brute_interaction(m, d, r, j, k), 2e-5) << r << " " << j << " " << k;
        }
        // The bias crossed with a feature is always zero.
        if ((j == 4) != (k == 4)) {
          EXPECT_EQ(icell(in, r, 0, j, k), 0.0f);
        }
      }
      // Each interaction row sums to that feature's contribution.
      EXPECT_NEAR(sum, cell(c, r, 0, j), 1e-5 * (1.0 + std::fabs(sum))) << r << " " << j;
    }
    // The bias diagonal equals the bias contribution.
    EXPECT_EQ(icell(in, r, 0, 4, 4), cell(c, r, 0, 4));
  }
}

TEST(ShapInteractions, MultiOutputRowsSumToContributions) {
  std::mt19937 gen(21);
  TreeShape shape;
  shape.n_features = 3;
  shape.leaf_vector = 2;
  const BoostedModel m = covered_model(gen, 4, shape, 2);
  const data::DMatrix d = testing::make_matrix(testing::random_values(gen, 9, shape), 9, 3, Layout::DenseMarker);
  const AttributionArray in = *predict_interactions(m, d, std::nullopt);
  const AttributionArray c = *predict_contribs(m, d, std::nullopt);
  for (std::size_t r = 0; r < 9; ++r) {
    for (std::size_t o = 0; o < 2; ++o) {
      for (std::size_t j = 0; j <= 3; ++j) {
        double sum = 0.0;
        for (std::size_t k = 0; k <= 3; ++k) sum += icell(in, r, o, j, k);
        EXPECT_NEAR(sum, cell(c, r, o, j), 1e-5 * (1.0 + std::fabs(sum)));
      }
    }
  }
}

TEST(ShapContribs, SingleLeafTreesGiveOnlyTheBias) {
  BoostedModel m;
  m.n_features = 2;
  m.base_score = {0.5f};
  m.set_trees({tree::RegTree::single_leaf(1.5f, 1.0f), tree::RegTree::single_leaf(-0.25f, 1.0f)});
  m.tree_weights = TreeWeights({2.0f, 4.0f});
  const data::DMatrix d = *data::DMatrix::from_dense_vec({1.0f, testing::kNaN}, 1, 2);
  const AttributionArray c = *predict_contribs(m, d, std::nullopt);
  // With no splits, both features get 0, and the bias is 1.5 x 2 - 0.25 x 4 + 0.5 = 2.5.
  EXPECT_EQ(c.values, (std::vector<float>{0.0f, 0.0f, 1.5f * 2.0f - 0.25f * 4.0f + 0.5f}));
  const AttributionArray in = *predict_interactions(m, d, std::nullopt);
  // A 3 x 3 matrix in which only the bias diagonal is set.
  EXPECT_EQ(in.values, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 3.0f - 1.0f + 0.5f}));
  // No rows: empty results of the right shape.
  const data::DMatrix none = testing::make_matrix({}, 0, 2, Layout::DenseNaN);
  const AttributionArray empty = *predict_interactions(m, none, std::nullopt);
  EXPECT_TRUE(empty.values.empty());
  // Zero rows still report two features.
  EXPECT_EQ(empty.features, 2u);
  EXPECT_TRUE(predict_contribs(m, none, std::nullopt)->values.empty());
}

TEST(ShapContribs, DeepTreesWalkWithoutRecursion) {
  // A chain of 20000 splits alternating two features; every row is explained
  // and its contributions still sum to its margin.
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 1.0f);
  std::size_t leaf = 0;
  // Each split expands the right child of the previous one, so the chain is 20000 deep; a walk
  // recursing per node would need that many stack frames.
  for (std::uint32_t d = 0; d < 20000; ++d) {
    const auto [l, r] = t.expand(leaf, tree::NodeSplit::numeric(d % 2, d % 3 == 0, 0.01f * static_cast<float>(d % 50)),
                                 0.001f * static_cast<float>(d % 7), 1.0f, 0.0f, 1.0f);
    leaf = r;
  }
  std::mt19937 gen(1);
  random_covers(gen, t);
  BoostedModel m;
  m.n_features = 2;
  m.base_score = {0.0f};
  m.set_trees({t});
  const data::DMatrix d = *data::DMatrix::from_dense_vec({0.3f, 0.7f, 0.9f, testing::kNaN, 0.0f, 0.0f}, 3, 2);
  const AttributionArray c = *predict_contribs(m, d, std::nullopt);
  const PredictionArray margin = *predict_margin(m, d, std::nullopt);
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_NEAR(cell(c, r, 0, 0) + cell(c, r, 0, 1) + cell(c, r, 0, 2), margin.values[r], 1e-3);
  }
  EXPECT_TRUE(predict_interactions(m, d, std::nullopt).has_value());
}

TEST(ShapContribs, OverflowingTermsFallBackToDoublePrecision) {
  // A huge leaf behind a hot edge of fraction 1e-10: the f32 terms S x (q - 1)
  // overflow, the f64 edge delta does not.
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, 1.0f);
  t.expand(0, tree::NodeSplit::numeric(0, true, 0.5f), 1e30f, 1e-10f, 0.0f, 1.0f);
  BoostedModel m;
  m.n_features = 2;
  m.base_score = {0.0f};
  m.set_trees({t});
  const data::DMatrix d = *data::DMatrix::from_dense_vec({0.0f, 0.0f}, 1, 2);
  const AttributionArray c = *predict_contribs(m, d, std::nullopt);
  // Value 0 takes the left leaf 1e30, whose cover fraction is 1e-10, so the bias is about 1e30 x
  // 1e-10 = 1e20 and feature 0 gets 1e30 - 1e20; feature 1 is never split on and gets 0.
  EXPECT_NEAR(cell(c, 0, 0, 0), 1e30 - 1e20, 1e-5 * 1e30);
  EXPECT_EQ(cell(c, 0, 0, 1), 0.0f);
  EXPECT_FLOAT_EQ(cell(c, 0, 0, 2), 1e20f);
  const AttributionArray in = *predict_interactions(m, d, std::nullopt);
  // With a single split feature, its interaction diagonal equals its contribution.
  EXPECT_EQ(icell(in, 0, 0, 0, 0), cell(c, 0, 0, 0));
  // Directly: A S / (1 + A u) summed, less the same for B.
  const QuadratureRule& rule = shap_rule();
  const float sums[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  double expect = 0.0;
  for (int k = 0; k < 8; ++k) {
    expect += 1e40 * sums[k] / (1e40 * rule.points[k] + 1.0) - sums[k] / (rule.points[k] + 1.0);
  }
  // The expected value uses A = 1e40 and B = 1, one less than the 1e40 + 1 and 2 passed; in
  // double, 1e40 + 1 is 1e40.
  EXPECT_NEAR(edge_delta_f64(rule.points, sums, 1e40 + 1.0, 2.0), expect, 1e-4 * std::fabs(expect));
}

TEST(ShapContribs, LinearBoosterIsExplainedByWeightTimesValue) {
  BoostedModel m;
  m.n_features = 3;
  m.n_outputs = 2;
  m.n_targets = 2;
  m.base_score = {0.5f, -0.5f};
  // Six weights, two per feature with the outputs interleaved, and one bias per output.
  m.linear = LinearModel{{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {0.25f, 0.75f}};
  const data::DMatrix d = testing::make_matrix({2.0f, testing::kNaN, -1.0f}, 1, 3, Layout::Sparse);
  const AttributionArray c = *predict_contribs(m, d, std::nullopt);
  // Output 0: 2 x 1, the missing feature 0, -1 x 5, and a bias of 0.25 + 0.5 = 0.75; output 1: 2 x
  // 2, 0, -1 x 6, and a bias of 0.75 - 0.5 = 0.25.
  EXPECT_EQ(c.values, (std::vector<float>{2.0f, 0.0f, -5.0f, 0.75f, 4.0f, 0.0f, -6.0f, 0.25f}));
  const AttributionArray in = *predict_interactions(m, d, std::nullopt);
  for (std::size_t o = 0; o < 2; ++o) {
    for (std::size_t j = 0; j < 4; ++j) {
      // A linear model's interactions are its contributions on the diagonal, with zeros elsewhere.
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(icell(in, 0, o, j, k), j == k ? cell(c, 0, o, j) : 0.0f);
    }
  }
}

TEST(ShapContribs, RefusesWhatCannotBeExplained) {
  const auto text = [](const auto& r) { return r.error().display(); };
  BoostedModel m = testing::scalar_model(3);
  const data::DMatrix d = *data::DMatrix::from_dense_vec({0.0f, 1.0f, 2.0f}, 1, 3);
  EXPECT_EQ(text(predict_contribs(m, d, range(1, 3))),
            "invalid parameter `iterations`: contribution prediction supports only ranges starting at iteration 0; "
            "slice the model instead");
  EXPECT_EQ(text(predict_interactions(m, d, range(1, 3))),
            "invalid parameter `iterations`: interaction prediction supports only ranges starting at iteration 0; "
            "slice the model instead");
  // Two columns for a three-feature model is a dimension mismatch.
  EXPECT_EQ(predict_contribs(m, *data::DMatrix::from_dense_vec({0.0f, 1.0f}, 1, 2), std::nullopt).error().kind(),
            error::Kind::DimensionMismatch);

  BoostedModel shrunk = m;
  shrunk.shrinkage = Shrinkage{{1.0, 0.5, 0.5}, {0.5f}};
  // With shrinkage, only the whole ensemble is explained, and a prefix range is refused.
  EXPECT_TRUE(predict_contribs(shrunk, d, std::nullopt).has_value());
  EXPECT_EQ(text(predict_contribs(shrunk, d, range(0, 2))),
            "incompatible model for `iterations`: contribution prediction of a model trained with model shrinkage "
            "covers the whole ensemble only; `slice(0, k, 1)` builds the model after `k` iterations");

  BoostedModel linear_leaves = m;
  linear_leaves.trees_mut()[2].linear = tree::LinearLeaves{{0, 0, 0, 0}, {0.0, 0.0, 0.0}, {}, {}};
  // Linear leaves still allow contributions over the first two iterations, but interactions over
  // the whole model are refused.
  EXPECT_TRUE(predict_contribs(linear_leaves, d, range(0, 2)).has_value());
  EXPECT_EQ(text(predict_interactions(linear_leaves, d, std::nullopt)),
            "incompatible model for `linear_tree`: SHAP contributions and interactions are not defined for models "
            "with linear leaves");
}

}  // namespace
}  // namespace kelvara::model
