// Shrunk-model, dropout and prefix margins: every path against a row-by-row
// oracle of the nested scaling, bit for bit.
#include <gtest/gtest.h>

#include <random>

#include "forest_fixtures.hpp"
#include "model/predict/predict.hpp"
#include "model/predict/reference.hpp"
#include "model_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::model {
namespace {

using testing::bits_of;
using testing::Layout;

// Stores the factors and the model-wide scaling they imply, as training does.
void shrink(BoostedModel& m, std::vector<double> factors) {
  // Shrinkage captures the current, unshrunk base_score, so it must be built before base_score is
  // overwritten below; reversing the order would record already-scaled intercepts as the starting
  // value.
  m.shrinkage = Shrinkage{std::move(factors), m.base_score};
  // The scaling depends on the round count and trees per iteration, so the trees must already be
  // in place; its scales replace the tree weights and its intercepts replace base_score.
  const ShrinkageScaling s = m.shrinkage->scaling(m.num_boost_rounds(), m.trees_per_iteration());
  m.tree_weights = TreeWeights(s.scales);
  m.base_score = s.intercepts;
}

// The nested form (...((I x f0 + S0) x f1 + S1)...), one rounding per scaling
// and per tree, base margins added after the trees and never scaled.
std::vector<float> shrunk_oracle(const BoostedModel& m, const data::DMatrix& d, std::size_t k) {
  // Uses rec.base_score, the unshrunk value, because m.base_score now holds the folded intercepts.
  const Shrinkage& rec = *m.shrinkage;
  const bool base = d.base_margin().has_value();
  // Without base margins the rows start at the unshrunk intercept so that every factor scales it;
  // with base margins they start at zero, and the margins are added only at the end.
  std::vector<float> out =
      base ? std::vector<float>(d.n_rows() * m.n_outputs, 0.0f) : initial_margins(rec.base_score, d);
  const std::size_t T = m.trees_per_iteration();
  for (std::size_t r = 0; r < d.n_rows(); ++r) {
    float* row = out.data() + r * m.n_outputs;
    const auto cell = [&](std::uint32_t f) { return d.get(r, f); };
    for (std::size_t t = 0; t < k; ++t) {
      // A factor of exactly 1.0 leaves the row as it is, so the fixture's rounds 0 and 2 skip the
      // multiply.
      if (rec.factors[t] != 1.0) {
        for (std::size_t o = 0; o < m.n_outputs; ++o) {
          // Widened to double, multiplied, and rounded back to float once per output: the single
          // rounding per scaling that the predictor must match bit for bit.
          row[o] = static_cast<float>(static_cast<double>(row[o]) * rec.factors[t]);
        }
      }
      // Iteration t owns trees t*T up to (t+1)*T - 1; with T = 2 and t = 3, that is trees 6 and 7.
      for (std::size_t j = t * T; j < (t + 1) * T; ++j) {
        const tree::RegTree& tr = m.trees()[j];
        // A tree with a leaf vector of two or more entries adds to every output; a scalar tree
        // adds only to the output that output_of_tree assigns it.
        if (tr.size_leaf_vector >= 2) {
          const auto leaf = tr.leaf_vector(tr.walk(cell));
          // The weight is 1.0f, not the tree weight: under shrinkage the factors carry the
          // scaling, and m.tree_weights, which holds the derived scales, is ignored here.
          for (std::size_t o = 0; o < m.n_outputs; ++o) row[o] = row[o] + 1.0f * leaf[o];
        } else {
          float& c = row[m.output_of_tree(j)];
          c = 1.0f * tr.predict_row(cell) + c;
        }
      }
    }
  }
  // For rows with base margins, initial_margins yields those margins (SmallCasesByHand expects
  // exactly 4 at k = 0), so they are added once, after all trees, and no factor touches them.
  if (base) {
    const auto init = initial_margins(rec.base_score, d);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = init[i] + out[i];
  }
  return out;
}

// Keeps the tree shape beside the model so that test rows are drawn with the same feature count
// and categorical columns.
struct Fixture {
  BoostedModel model;
  testing::TreeShape shape;
};

// Builds a two-output model of 14 random trees, optionally with vector leaves or one linear-leaf
// tree, and applies a mix of shrinkage factors.
Fixture shrunk_model(std::mt19937& gen, bool vector_leaf, bool linear_leaf) {
  testing::TreeShape shape;
  shape.categorical = {false, false, true};
  if (vector_leaf) shape.leaf_vector = 2;
  BoostedModel m = testing::random_model(gen, 14, shape, 2, vector_leaf ? 1 : 1);  // 7 or 14 iterations
  if (linear_leaf) {
    std::vector<tree::RegTree> trees = m.trees();
    // Tree 6 becomes a stump on feature 0 with linear leaves, so the oracle's scalar predict_row
    // branch also covers linear-leaf evaluation.
    trees[6] = testing::stump(0, 1.0f, -1.0f);
    trees[6].linear = tree::LinearLeaves{{0, 0, 1, 2}, {0.0, 0.5, -0.5}, {1, 3}, {0.75, 1.5}};
    m.set_trees(std::move(trees));
  }
  // Factors default to 0.5; rounds 0 and 2 at 1.0 exercise the skipped multiply, and round 3 at
  // 0.3, which is not exact in binary, exercises rounding.
  std::vector<double> factors(m.num_boost_rounds(), 0.5);
  factors[0] = 1.0;
  factors[2] = 1.0;
  factors[3] = 0.3;
  shrink(m, std::move(factors));
  EXPECT_TRUE(m.validate_structure());
  return {std::move(m), shape};
}

TEST(ShrunkMargins, EveryPathFollowsTheNestedScaling) {
  std::mt19937 gen(21);
  for (auto [vec, lin] : {std::pair{false, false}, {true, false}, {false, true}}) {
    const Fixture fx = shrunk_model(gen, vec, lin);
    const BoostedModel& m = fx.model;
    const std::size_t K = m.num_boost_rounds();
    for (std::size_t rows : {1u, 15u, 16u, 300u}) {
      const auto values = testing::random_values(gen, rows, fx.shape);
      for (bool with_base : {false, true}) {
        data::DMatrix d = testing::make_matrix(values, rows, fx.shape.n_features, Layout::Sparse);
        if (with_base) {
          // Two values per row to match the two outputs; i % 7 cycles the margins from -0.3 in
          // steps of 0.125 up to 0.45.
          std::vector<float> base(rows * 2);
          for (std::size_t i = 0; i < base.size(); ++i) base[i] = 0.125f * static_cast<float>(i % 7) - 0.3f;
          d = *std::move(d).with_base_margin(base);
        }
        // k = 0 checks the intercept or base margin alone, 1 a single scaled round, K / 2 a middle
        // prefix, and K the whole model.
        for (std::size_t k : {std::size_t{0}, std::size_t{1}, K / 2, K}) {
          SCOPED_TRACE(::testing::Message()
                       << "vec " << vec << " lin " << lin << " rows " << rows << " base " << with_base << " k " << k);
          const auto want = bits_of(shrunk_oracle(m, d, k));
          for (std::size_t threads : {1u, 8u}) {
            pool::testing::on_threads(threads, [&] {
              const Iterations first_k{Bound::unbounded(), Bound::excluded(k)};
              // On both one and eight threads, the result must equal the oracle to the bit.
              EXPECT_EQ(bits_of(predict_margin(m, d, first_k)->values), want);
            });
          }
        }
        // Extending 0 -> 3 -> K equals 0 -> K.
        std::vector<float> stepwise =
            with_base ? std::vector<float>(rows * 2, 0.0f) : initial_margins(m.shrinkage->base_score, d);
        std::vector<float> direct = stepwise;
        // Rounds [0, 3), then the empty range [3, 3), which must change nothing, then [3, K);
        // together they must equal one call over [0, K).
        shrink_and_add(m, m.shrinkage->factors, d, stepwise, 0, 3);
        shrink_and_add(m, m.shrinkage->factors, d, stepwise, 3, 3);
        shrink_and_add(m, m.shrinkage->factors, d, stepwise, 3, K);
        shrink_and_add(m, m.shrinkage->factors, d, direct, 0, K);
        EXPECT_EQ(bits_of(stepwise), bits_of(direct));
      }
    }
  }
}

TEST(ShrunkMargins, SmallCasesByHand) {
  BoostedModel m = testing::scalar_model(2);  // stumps on f0, f1: leaves 0 / -0 and 1 / -1
  shrink(m, {1.0, 0.5});
  const auto d = *data::DMatrix::from_dense_vec({0.0f, 0.0f, 0.0f}, 1, 3);
  // (0.5 + 0) x 0.5 + 1 with the unshrunk intercept 0.5.
  EXPECT_EQ(predict_margin(m, d, std::nullopt)->values, (std::vector<float>{1.25f}));
  EXPECT_EQ(predict_margin(m, d, Iterations{Bound::unbounded(), Bound::excluded(0)})->values,
            (std::vector<float>{0.5f}));
  auto based = *(*data::DMatrix::from_dense_vec({0.0f, 0.0f, 0.0f}, 1, 3)).with_base_margin(std::vector<float>{4.0f});
  // With a base margin of 4 and no rounds, the result is the base margin alone; the intercept 0.5
  // is not added.
  EXPECT_EQ(predict_margin(m, based, Iterations{Bound::unbounded(), Bound::excluded(0)})->values,
            (std::vector<float>{4.0f}));
  EXPECT_EQ(predict_margin(m, based, std::nullopt)->values, (std::vector<float>{5.0f}));  // 4 + (0 x 0.5 + 1)
  // All factors 1: the plain sum, whatever the tree weights say.
  BoostedModel plain = testing::scalar_model(2);
  shrink(plain, {1.0, 1.0});
  // If these weights of 0.25 were applied, the sum would differ; getting 0.5 + 0 + 1 = 1.5 shows
  // shrunk_margins does not use tree_weights.
  plain.tree_weights = TreeWeights({0.25f, 0.25f});
  EXPECT_EQ(shrunk_margins(plain, *plain.shrinkage, d, 2), (std::vector<float>{1.5f}));
}

TEST(DropoutMargins, DroppedTreesAddNothing) {
  std::mt19937 gen(17);
  testing::TreeShape shape;
  BoostedModel m = testing::random_model(gen, 40, shape, 2, 2);
  // Every tree weighs 0.75 except tree 3 at 2.0, so dropping tree 3 visibly changes the margin.
  std::vector<float> weights(40, 0.75f);
  weights[3] = 2.0f;
  m.tree_weights = TreeWeights(weights);
  for (std::size_t rows : {5u, 300u}) {
    const auto d =
        testing::make_matrix(testing::random_values(gen, rows, shape), rows, shape.n_features, Layout::DenseNaN);
    // With no flag set, dropout prediction equals the plain weighted sum over all 40 trees.
    EXPECT_EQ(bits_of(predict_margin_dropout(m, d, std::vector<bool>(40, false))),
              bits_of(margin_from_trees(m, d, 0, 40)));
    EXPECT_EQ(predict_margin_dropout(m, d, std::vector<bool>(40, true)), initial_margins(m.base_score, d));
    // Flags shorter than the trees keep the trees beyond them; tree 3 (weight 2) is dropped.
    std::vector<bool> flags(10, false);
    flags[3] = true;
    // The reference gives tree 3 weight zero and every other tree its own weight, including trees
    // 10 to 39 that lie beyond the flags.
    const auto weight = [&](std::size_t j) { return j == 3 ? 0.0f : m.tree_weights.weight(j); };
    EXPECT_EQ(bits_of(predict_margin_dropout(m, d, flags)), bits_of(reference::margins(m, d, 0, 40, weight)));
  }
}

TEST(PrefixMargins, BlocksEqualThePredictionOfEachPrefix) {
  std::mt19937 gen(33);
  testing::TreeShape shape;
  shape.categorical = {false, true};
  BoostedModel m = testing::random_model(gen, 40, shape, 2, 2);  // T = 4, 10 iterations
  std::vector<float> weights(40);
  for (std::size_t j = 0; j < 40; ++j) weights[j] = 0.5f + 0.25f * static_cast<float>(j % 3);
  m.tree_weights = TreeWeights(weights);
  std::vector<tree::RegTree> trees = m.trees();
  trees[9] = testing::stump(0, 1.0f, -1.0f);  // iteration 2 holds a linear-leaf tree
  trees[9].linear = tree::LinearLeaves{{0, 0, 1, 1}, {0.0, 0.5, -0.5}, {2}, {0.75}};
  m.set_trees(std::move(trees));
  ASSERT_TRUE(m.validate_structure());
  // Ends include 0, a repeated 2 and the full 10, so the empty, duplicate and whole-model prefixes
  // all appear as blocks.
  const std::vector<std::size_t> ends = {0, 2, 2, 3, 5, 10};
  for (std::size_t rows : {1u, 15u, 16u, 300u}) {
    const auto d =
        testing::make_matrix(testing::random_values(gen, rows, shape), rows, shape.n_features, Layout::DenseMarker);
    const auto blocks = prefix_margins(m, d, ends);
    ASSERT_TRUE(blocks);
    const std::size_t n = rows * 2;
    // One block of rows × 2 margins per end, in the order of ends.
    ASSERT_EQ(blocks->size(), ends.size() * n);
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const std::vector<float> block(blocks->begin() + i * n, blocks->begin() + (i + 1) * n);
      const auto want = predict_margin(m, d, Iterations{Bound::unbounded(), Bound::excluded(ends[i])});
      EXPECT_EQ(bits_of(block), bits_of(want->values)) << rows << " prefix " << ends[i];
    }
  }
  // An empty list of ends yields an empty result, not an error.
  EXPECT_TRUE(prefix_margins(m, testing::make_matrix({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 1, 6, Layout::DenseNaN), {})
                  ->empty());
}

TEST(PrefixMargins, ShrunkModelsExtendPrefixByPrefix) {
  std::mt19937 gen(41);
  const Fixture fx = shrunk_model(gen, false, false);
  const BoostedModel& m = fx.model;
  // Ends cover the empty prefix, a single round, a repeated 4 and the whole model; each block is
  // checked against the nested oracle.
  const std::vector<std::size_t> ends = {0, 1, 4, 4, m.num_boost_rounds()};
  for (bool with_base : {false, true}) {
    for (std::size_t rows : {3u, 40u}) {
      data::DMatrix d = testing::make_matrix(testing::random_values(gen, rows, fx.shape), rows, fx.shape.n_features,
                                             Layout::DenseNaN);
      if (with_base) d = *std::move(d).with_base_margin(std::vector<float>(rows, 2.5f));
      const auto blocks = prefix_margins(m, d, ends);
      ASSERT_TRUE(blocks);
      const std::size_t n = rows * 2;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        const std::vector<float> block(blocks->begin() + i * n, blocks->begin() + (i + 1) * n);
        EXPECT_EQ(bits_of(block), bits_of(shrunk_oracle(m, d, ends[i]))) << with_base << " " << ends[i];
      }
    }
  }
  // The data checks of prediction apply.
  EXPECT_EQ(prefix_margins(m, testing::make_matrix({0.0f}, 1, 1, Layout::DenseNaN), ends).error().display(),
            "dimension mismatch: prediction feature count (expected 6, got 1)");
}

}  // namespace
}  // namespace kelvara::model
