/*
 * Checks how HistCuts builds cut values and cut_ptrs from numeric and categorical features,
 * skipping missing cells and zero-weight rows, and how bin_of maps a value to a global bin. It
 * also covers hessian weights, refusal to pass a total-bin limit, transpose_dense, results that do
 * not depend on thread count or feature grouping, and the DMatrix entry points giving the same
 * cuts as views.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "data/quantile.hpp"
#include "data_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::data {
namespace {

// On failure records a test error and returns empty cuts instead of dereferencing.
HistCuts cuts_of(const Matrix& m, std::uint64_t max_bin = 256) {
  auto cuts = HistCuts::from_view(m.view(), max_bin);
  EXPECT_TRUE(cuts.has_value());
  return cuts ? *cuts : HistCuts{};
}

TEST(HistCuts, NumericCutsAndBins) {
  const Matrix m = dense_matrix(4, 1, {1, 2, kNaN, 3});
  const HistCuts cuts = cuts_of(m);
  // The NaN is skipped; 1 is the minimum and not a cut, and the last cut is 3 + (3 + 1e-5) so the
  // maximum falls below it.
  EXPECT_EQ(cuts.cut_values, (std::vector<float>{2.0f, 3.0f, 3.0f + (3.0f + 1e-5f)}));
  EXPECT_EQ(cuts.cut_ptrs, (std::vector<std::uint32_t>{0, 3}));
  struct Case {
    float x;
    std::uint32_t bin;
  };
  // Values move past a cut they equal (2 gives 1); 100 stays in the last bin and 0.5 in the first.
  for (const Case& c : {Case{1, 0}, Case{2, 1}, Case{2.5f, 1}, Case{3, 2}, Case{100, 2}, Case{0.5f, 0}}) {
    EXPECT_EQ(cuts.bin_of(0, c.x), c.bin) << c.x;
  }
  // The sparse form gives the same cuts.
  EXPECT_EQ(cuts_of(to_sparse(m)), cuts);
}

TEST(HistCuts, EmptyFeaturesAndCategories) {
  Matrix m = dense_matrix(4, 3, {kNaN, 5, 1, kNaN, 2, 1, kNaN, 5, 1, kNaN, 7, 1});
  m.types = {0, 1, 1};
  m.dense[2] = kNaN;  // a categorical column with a missing cell
  const HistCuts cuts = cuts_of(m);
  // Feature 0 is all NaN and gets one cut, categorical feature 1 gets three and feature 2 one, so
  // the offsets are 0, 1, 4, 5.
  EXPECT_EQ(cuts.cut_ptrs, (std::vector<std::uint32_t>{0, 1, 4, 5}));
  EXPECT_EQ(cuts.feature_cuts(0)[0], 1e-5f);
  EXPECT_EQ(std::vector<float>(cuts.feature_cuts(1).begin(), cuts.feature_cuts(1).end()),
            (std::vector<float>{2, 5, 7}));
  // Categories match exactly: 5 is feature 1's second cut, global id 1 + 1.
  EXPECT_EQ(cuts.bin_of(1, 5.0f), 2u);  // the feature's second bin
  EXPECT_EQ(cuts.bin_of(1, 4.0f), 1u);  // unseen: the feature's first bin
  EXPECT_EQ(cuts.bin_of(1, 7.0f), 3u);
  EXPECT_EQ(cuts.bin_of(1, 9.0f), 1u);
  EXPECT_EQ(std::vector<float>(cuts.feature_cuts(2).begin(), cuts.feature_cuts(2).end()), (std::vector<float>{1}));

  Matrix none = dense_matrix(2, 1, {kNaN, kNaN});
  none.types = {1};
  // An all-missing categorical feature still gets one cut, 0.
  EXPECT_EQ(cuts_of(none).cut_values, (std::vector<float>{0.0f}));
}

TEST(HistCuts, SecondFeatureStartsAfterFirst) {
  const Matrix m = dense_matrix(3, 2, {1, 10, 2, 20, 3, 30});
  const HistCuts cuts = cuts_of(m);
  EXPECT_EQ(cuts.cut_ptrs, (std::vector<std::uint32_t>{0, 3, 6}));
  // Feature 1's cuts 20, 30, 60.00001 hold ids 3 to 5.
  EXPECT_EQ(cuts.bin_of(1, 5.0f), 3u);
  EXPECT_EQ(cuts.bin_of(1, 25.0f), 4u);
}

TEST(HistCuts, CategoriesAreNotBoundedByMaxBin) {
  Matrix m = dense_matrix(10, 1, {9, 8, 7, 6, 5, 4, 3, 2, 1, -0.0f});
  m.types = {1};
  const HistCuts cuts = cuts_of(m, 4);
  // Ten categories survive max_bin 4, sorted, with -0.0 kept as written.
  EXPECT_EQ(cuts.cut_values, (std::vector<float>{-0.0f, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // 0.0 compares equal to -0.0, so it matches the first category.
  EXPECT_EQ(cuts.bin_of(0, 0.0f), 0u);
}

TEST(HistCuts, MissingMarker) {
  Matrix m = dense_matrix(4, 1, {1, -1, 2, 3});
  m.missing = -1;
  // Cells equal to -1 are dropped, giving the cuts of 1, 2, 3.
  EXPECT_EQ(cuts_of(m).cut_values, (std::vector<float>{2.0f, 3.0f, 3.0f + (3.0f + 1e-5f)}));
}

TEST(HistCuts, ZeroWeightRowsDoNotMatter) {
  std::mt19937 gen(5);
  std::normal_distribution<float> normal;
  const std::uint64_t n = 3000;
  std::vector<float> kept, all;
  // Used only to collect the weights as the values are pushed.
  Matrix weighted;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float v = normal(gen);
    const float w = static_cast<float>(1 + i % 3);
    kept.push_back(v);
    weighted.weights.push_back(w);
    all.push_back(v);
    if (i % 4 == 0) {  // an outlier that carries no weight
      all.push_back(1000.0f + static_cast<float>(i));
      weighted.weights.push_back(0.0f);
    }
  }
  Matrix with_zeros = dense_matrix(all.size(), 1, all);
  with_zeros.weights = weighted.weights;
  Matrix plain = dense_matrix(n, 1, kept);
  for (std::uint64_t i = 0; i < n; ++i) plain.weights.push_back(static_cast<float>(1 + i % 3));
  // Every fourth value adds an outlier above 1000 with weight 0; with 32 bins the cuts must match
  // those built without the outliers.
  EXPECT_EQ(cuts_of(with_zeros, 32), cuts_of(plain, 32));
  EXPECT_EQ(cuts_of(to_sparse(with_zeros), 32), cuts_of(plain, 32));
}

TEST(HistCuts, HessianWeights) {
  const Matrix m = dense_matrix(3, 1, {1, 2, 3});
  const std::vector<float> hess{1, 1, 0};
  // Streaming leaves the zero-hessian value out; a batch keeps it as an entry.
  auto stream = HistCuts::from_view_hessians(m.view(), 256, std::span<const float>(hess), false);
  auto batch = HistCuts::from_view_hessians(m.view(), 256, std::span<const float>(hess), true);
  ASSERT_TRUE(stream && batch);
  // Stream sees only 1 and 2, so its cuts end at 2; batch still has 3.
  EXPECT_EQ(stream->cut_values, (std::vector<float>{2.0f, 2.0f + (2.0f + 1e-5f)}));
  EXPECT_EQ(batch->cut_values, (std::vector<float>{3.0f, 3.0f + (3.0f + 1e-5f)}));

  struct Pair {
    float grad, hess;
  };
  const std::vector<Pair> gpair{{0.5f, 1}, {0.1f, 1}, {-1, 0}};
  // The pair span is read through its hess field, giving the stream cuts.
  auto via_pairs = HistCuts::from_view_hessians(m.view(), 256, std::span<const Pair>(gpair), false);
  ASSERT_TRUE(via_pairs);
  EXPECT_EQ(*via_pairs, *stream);

  const std::vector<float> short_hess{1, 1};
  // Two hessians for three rows.
  auto wrong = HistCuts::from_view_hessians(m.view(), 256, std::span<const float>(short_hess), true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), error::Kind::DimensionMismatch);
}

TEST(HistCuts, TotalBinsOverflowIsRefused) {
  HistCuts cuts;
  const std::vector<float> three{1, 2, 3};
  // The 5 is a limit on total bins: the first three fit, and a second three would make 6.
  ASSERT_TRUE(append_feature_cuts(cuts, three, 5));
  auto refused = append_feature_cuts(cuts, three, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::InvalidData);
  // The refused append leaves cut_ptrs unchanged.
  EXPECT_EQ(cuts.cut_ptrs, (std::vector<std::uint32_t>{0, 3}));
}

TEST(HistCuts, TransposeDense) {
  for (std::uint64_t cols : {1u, 8u, 11u, 17u}) {
    const std::uint64_t rows = 5;
    std::vector<std::uint16_t> in(rows * cols);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint16_t>(i);
    // The output is feature-major: out[c * rows + r] equals in[r * cols + c].
    const auto out = transpose_dense<std::uint16_t>(in, rows, cols);
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint64_t c = 0; c < cols; ++c) ASSERT_EQ(out[c * rows + r], in[r * cols + c]);
    }
  }
}

TEST(HistCuts, ThreadCountDoesNotChangeCuts) {
  const Matrix m = mixed_matrix(40000);
  const Matrix s = to_sparse(m);
  std::vector<float> hess(m.rows);
  // Hessians cycle from 0.1 to 1.9 and are never zero.
  for (std::uint64_t r = 0; r < m.rows; ++r) hess[r] = 0.1f + static_cast<float>(r % 7) * 0.3f;
  const auto build = [&](std::size_t threads) {
    return pool::testing::on_threads(threads, [&] {
      std::vector<HistCuts> out;
      out.push_back(*HistCuts::from_view(m.view(), 256));
      out.push_back(*HistCuts::from_view(s.view(), 64));
      out.push_back(*HistCuts::from_view_hessians(m.view(), 256, std::span<const float>(hess), false));
      out.push_back(*HistCuts::from_view_hessians(s.view(), 256, std::span<const float>(hess), true));
      return out;
    });
  };
  const auto one = build(1);
  EXPECT_EQ(one, build(2));
  EXPECT_EQ(one, build(8));
  // The last offset equals the number of cut values.
  EXPECT_EQ(one[0].cut_ptrs.back(), one[0].cut_values.size());
  EXPECT_EQ(one[0].n_bins(2), 41u);  // every category
  EXPECT_EQ(one[0].n_bins(4), 1u);   // a constant column
  EXPECT_EQ(one[0].n_bins(0), 256u);
}

// A dense matrix too large to copy feature-major at once is read a group of
// features at a time: each feature's cuts equal those of its column alone.
TEST(HistCuts, FeatureGroupsGiveEachColumnsOwnCuts) {
  const std::uint64_t rows = 280000, cols = 31;  // groups of 29 features and 2 at 1 thread
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  Matrix m = dense_matrix(rows, cols, std::vector<float>(rows * cols));
  for (std::uint64_t i = 0; i < m.dense.size(); ++i) {
    // About one cell in nine is missing; column 30 holds the integers 0 to 11 and is made
    // categorical below.
    m.dense[i] = gen() % 9 == 0 ? kNaN : (i % cols == 30 ? static_cast<float>(gen() % 12) : normal(gen));
  }
  m.types.assign(cols, 0);
  m.types[30] = 1;
  for (const std::size_t threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    const HistCuts whole = pool::testing::on_threads(threads, [&] { return cuts_of(m); });
    ASSERT_EQ(whole.n_features, cols);
    // Covers both sides of the 29-feature group boundary and the categorical column.
    for (const std::uint64_t f : {0u, 13u, 28u, 29u, 30u}) {
      Matrix column = dense_matrix(rows, 1, std::vector<float>(rows));
      for (std::uint64_t r = 0; r < rows; ++r) column.dense[r] = m.dense[r * cols + f];
      column.types = {m.types[f]};
      const HistCuts alone = cuts_of(column);
      const auto begin = whole.cut_values.begin();
      // The slice of the whole cuts given by cut_ptrs[f] and cut_ptrs[f + 1].
      EXPECT_EQ(std::vector<float>(begin + whole.cut_ptrs[f], begin + whole.cut_ptrs[f + 1]), alone.cut_values) << f;
    }
  }
}

// The data matrix entry points read the same cells, marker, types and weights.
TEST(HistCuts, FromDataMatrix) {
  Matrix marked = dense_matrix(5, 2, {1, 3, -1, 2, 4, 2, 2, -1, 8, 9});
  marked.missing = -1;
  marked.types = {0, 1};
  // Row 2, holding 4 and 2, carries no weight.
  marked.weights = {1, 2, 0, 1, 1};
  const Matrix m = mixed_matrix(20000);
  std::vector<float> hess(m.rows, 0.5f);
  struct Pair {
    float grad, hess;
  };
  const std::vector<Pair> gpair(m.rows, Pair{1.0f, 0.5f});
  for (const Matrix* x : {static_cast<const Matrix*>(&marked), &m}) {
    for (const Matrix& y : {*x, to_sparse(*x)}) {
      // A marker other than NaN cannot be carried through the sparse fixture, so that case is
      // skipped.
      if (y.sparse && !std::isnan(x->missing)) continue;  // sparse fixtures drop NaN cells only
      const DMatrix d = to_dmatrix(y);
      EXPECT_EQ(*HistCuts::from_dmatrix(d, 16), cuts_of(y, 16));
    }
  }
  const DMatrix d = to_dmatrix(m);
  for (bool batch : {false, true}) {
    EXPECT_EQ(*HistCuts::from_dmatrix_hessians(d, 64, std::span<const float>(hess), batch),
              *HistCuts::from_view_hessians(m.view(), 64, std::span<const float>(hess), batch));
    // Pairs with hessian 0.5 must equal plain hessians of 0.5.
    EXPECT_EQ(*HistCuts::from_dmatrix_hessians(d, 64, std::span<const Pair>(gpair), batch),
              *HistCuts::from_view_hessians(m.view(), 64, std::span<const float>(hess), batch));
  }
  const HistCuts marked_cuts = *HistCuts::from_dmatrix(to_dmatrix(marked), 256);
  EXPECT_EQ(std::vector<float>(marked_cuts.feature_cuts(0).begin(), marked_cuts.feature_cuts(0).end()),
            (std::vector<float>{2, 8, 8 + (8 + 1e-5f)}));  // the weight-0 row's 4 is left out; 1 is the minimum
}

}  // namespace
}  // namespace kelvara::data
