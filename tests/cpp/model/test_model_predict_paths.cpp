// The fast prediction paths (compact forest, row blocks, few-rows walk,
// lockstep and table walks, parallel chunks) against the row-by-row reference,
// bit for bit.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "forest_fixtures.hpp"
#include "model/predict/predict.hpp"
#include "model/predict/reference.hpp"
#include "model/predict/row_block.hpp"
#include "model/predict/traverse.hpp"
#include "model_fixtures.hpp"
#include "thread_fixtures.hpp"
#include "tree/compact.hpp"

namespace kelvara::model {
namespace {

using testing::bits_of;
using testing::Layout;
using testing::TreeShape;

// Sizes around the 16-row groups and the 256-row chunks, plus an empty batch.
constexpr std::size_t kRowCounts[] = {0, 1, 15, 16, 17, 255, 256, 257, 600, 1000};
constexpr Layout kLayouts[] = {Layout::DenseNaN, Layout::DenseMarker, Layout::Sparse};

// Only used to build the trace text.
const char* layout_name(Layout l) {
  return l == Layout::DenseNaN ? "dense-nan" : l == Layout::DenseMarker ? "dense-marker" : "sparse";
}

// Keeps the shape the model was generated from, so the input values match its feature count and
// categorical columns.
struct NamedModel {
  std::string name;
  BoostedModel model;
  TreeShape shape;
};

std::vector<NamedModel> models() {
  // A fixed seed makes the six models the same on every run.
  std::mt19937 gen(2024);
  std::vector<NamedModel> out;
  TreeShape numeric;  // fixed-depth walks
  numeric.n_features = 7;
  out.push_back({"numeric", testing::random_model(gen, 37, numeric), numeric});

  TreeShape cats = numeric;  // per-lane walks through categorical nodes
  cats.categorical = {false, true, false, true};
  out.push_back({"categorical", testing::random_model(gen, 21, cats), cats});

  TreeShape deep = numeric;  // depth above 16: per-lane walks
  deep.max_depth = 19;
  deep.grow = 0.72;
  out.push_back({"deep", testing::random_model(gen, 5, deep), deep});

  // Starts with no trees; of the 20 added, each t with t % 3 == 2 gets an ordinary tree and the
  // rest get symmetric trees of depth 2 + t % 6, so depths run from 2 to 7.
  BoostedModel obl = testing::random_model(gen, 0, numeric);  // table walks, mixed with others
  std::vector<tree::RegTree> trees;
  for (std::size_t t = 0; t < 20; ++t) {
    trees.push_back(t % 3 == 2 ? testing::random_tree(gen, numeric)
                               : testing::random_symmetric(gen, 2 + t % 6, numeric));
  }
  obl.set_trees(std::move(trees));
  out.push_back({"symmetric", std::move(obl), numeric});

  // Three outputs, two parallel trees, explicit weights.
  BoostedModel multi = testing::random_model(gen, 36, cats, 3, 2);
  std::vector<float> weights;
  // Every fifth tree gets weight 0; the others cycle through 0.5, 0.625, 0.75 and 0.875 by t % 4,
  // so tree 1 weighs 0.625.
  for (std::size_t t = 0; t < 36; ++t) weights.push_back(t % 5 == 0 ? 0.0f : 0.5f + 0.125f * static_cast<float>(t % 4));
  multi.tree_weights = TreeWeights(weights);
  out.push_back({"multi-output", std::move(multi), cats});

  TreeShape vec = cats;  // vector leaves
  vec.leaf_vector = 3;
  BoostedModel vector_model = testing::random_model(gen, 19, vec, 3, 1);
  trees = vector_model.trees();
  // Appends one symmetric vector-leaf tree after the 19 ordinary ones, for 20 trees in all.
  trees.push_back(testing::random_symmetric(gen, 3, vec));
  vector_model.set_trees(std::move(trees));
  out.push_back({"vector-leaf", std::move(vector_model), vec});
  // Each fixture must pass validation, so a bad model shows up here rather than as a mismatch.
  for (const auto& m : out) EXPECT_TRUE(m.model.validate_structure()) << m.name;
  return out;
}

TEST(PredictPaths, MarginsAndLeavesMatchTheReference) {
  std::mt19937 gen(5);
  for (const NamedModel& nm : models()) {
    const BoostedModel& m = nm.model;
    const std::size_t n_trees = m.trees().size();
    const auto weight = [&](std::size_t j) { return m.tree_weights.weight(j); };
    for (std::size_t rows : kRowCounts) {
      const auto values = testing::random_values(gen, rows, nm.shape);
      for (Layout layout : kLayouts) {
        const data::DMatrix d = testing::make_matrix(values, rows, nm.shape.n_features, layout);
        // Computed once outside the thread loop, so both pool sizes are held to the same bits.
        const auto want = bits_of(reference::margins(m, d, 0, n_trees, weight));
        const auto want_leaves = reference::leaf_ids(m, d, n_trees);
        // An inner range exercises trees that do not start at a lockstep boundary.
        const auto want_inner = bits_of(reference::margins(m, d, 3, n_trees - 1, weight));
        for (std::size_t threads : {1u, 8u}) {
          SCOPED_TRACE(nm.name + " " + layout_name(layout) + " rows " + std::to_string(rows) + " threads " +
                       std::to_string(threads));
          pool::testing::on_threads(threads, [&] {
            EXPECT_EQ(bits_of(margin_from_trees(m, d, 0, n_trees)), want);
            EXPECT_EQ(bits_of(margin_from_trees(m, d, 3, n_trees - 1)), want_inner);
            const auto leaves = predict_leaf_all(m, d);
            ASSERT_TRUE(leaves);
            // Leaf ids from every tree must match the reference exactly, along with the tree count
            // below.
            EXPECT_EQ(leaves->ids, want_leaves);
            EXPECT_EQ(leaves->trees, n_trees);
          });
        }
      }
    }
  }
}

// Batches too small for a 256-row chunk per thread get one chunk per thread,
// in whole groups of 16 rows; larger ones and one-thread pools keep 256.
TEST(PredictPaths, MidSizeBatchesGiveEveryThreadAChunk) {
  struct Case {
    std::size_t rows, threads, chunk;
  };
  // Worked cases: 600 rows over 8 threads is 75 each, rounded up to 80; 17 rows gives 3, raised to
  // one group of 16; 300 over 2 is 150, rounded up to 160; 2047 over 8 rounds up to the 256 cap.
  for (const Case c : {Case{1000, 8, 128}, Case{600, 8, 80}, Case{17, 8, 16}, Case{2047, 8, 256}, Case{2048, 8, 256},
                       Case{1000000, 8, 256}, Case{1000, 1, 256}, Case{1000, 2, 256}, Case{300, 2, 160}}) {
    EXPECT_EQ(chunk_rows(c.rows, c.threads), c.chunk) << c.rows << " rows, " << c.threads << " threads";
  }
}

TEST(PredictPaths, WideSparseMatricesReadCellsPerNode) {
  std::mt19937 gen(9);
  for (std::size_t cols : {4096u, 4097u}) {
    TreeShape shape;
    shape.n_features = cols;
    shape.high_features = 3;
    shape.categorical.assign(cols, false);
    shape.categorical[cols - 2] = true;
    const BoostedModel m = testing::random_model(gen, 18, shape);
    ASSERT_TRUE(m.validate_structure());
    for (std::size_t rows : {5u, 40u}) {
      const auto values = testing::random_values(gen, rows, shape, 0.6);
      const data::DMatrix d = testing::make_matrix(values, rows, cols, Layout::Sparse);
      // Above 4096 columns the row block switches to the Wide variant; at exactly 4096 it still
      // copies rows.
      EXPECT_EQ(RowBlock::create(d).variant(), cols > 4096 ? RowBlock::Variant::Wide : RowBlock::Variant::Copied);
      EXPECT_EQ(bits_of(margin_from_trees(m, d, 0, 18)),
                bits_of(reference::margins(m, d, 0, 18, [](std::size_t) { return 1.0f; })));
      EXPECT_EQ(predict_leaf_all(m, d)->ids, reference::leaf_ids(m, d, 18));
    }
  }
}

TEST(PredictPaths, LeafIdsAgreeBelowAndAboveSixteenRows) {
  std::mt19937 gen(3);
  // Uses the categorical model: 21 trees over 7 features.
  const NamedModel nm = std::move(models()[1]);
  const auto values = testing::random_values(gen, 16, nm.shape);
  // Values are row-major with 7 per row, so the first 15 rows are the first 105 floats.
  const std::vector<float> first15(values.begin(), values.begin() + 15 * 7);
  const auto ids15 = predict_leaf_all(nm.model, testing::make_matrix(first15, 15, 7, Layout::DenseNaN))->ids;
  const auto ids16 = predict_leaf_all(nm.model, testing::make_matrix(values, 16, 7, Layout::DenseNaN))->ids;
  ASSERT_EQ(ids15.size(), 15 * 21u);
  // A row's ids must not depend on whether the batch reaches 16 rows.
  EXPECT_EQ(ids15, std::vector<std::uint32_t>(ids16.begin(), ids16.begin() + 15 * 21));
}

TEST(PredictPaths, RepeatedSparseColumnUsesItsFirstEntry) {
  // Unchecked matrices may repeat a column in a row; the first entry counts.
  BoostedModel m = testing::scalar_model(1, 1, 1, 4);
  std::vector<tree::RegTree> trees{testing::stump(3, 1.0f, 2.0f)};  // x3 < 0.5 -> 1
  m.set_trees(trees);
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> idx;
  std::vector<float> val;
  for (std::size_t r = 0; r < 20; ++r) {
    idx.insert(idx.end(), {3, 3});
    val.insert(val.end(), {0.0f, 1.0f});
    indptr.push_back(idx.size());
  }
  const data::DMatrix d(20, 4, data::CsrStorage{indptr, idx, val});
  // Every row reads 0 first, goes below 0.5 and gets leaf 1 plus the 0.5 intercept: 1.5.
  EXPECT_EQ(margin_from_trees(m, d, 0, 1), std::vector<float>(20, 1.5f));
  const data::DMatrix few(3, 4,
                          data::CsrStorage{{0, 2, 4, 6}, {3, 3, 3, 3, 3, 3}, {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f}});
  // Here the first entry is 1, so the right leaf 2 gives 2.5; the 3-row and 20-row batches sit on
  // either side of 16 rows.
  EXPECT_EQ(margin_from_trees(m, few, 0, 1), std::vector<float>(3, 2.5f));
}

}  // namespace
}  // namespace kelvara::model
