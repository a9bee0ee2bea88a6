/*
 * Checks that GHistIndex turns a matrix and its HistCuts into global bin ids, one per present cell
 * in stored row order, with row_ptr giving each row's range. It also checks the optional
 * feature-major copy, dense or sparse with absent cells marked, and the compact one-byte layout.
 * Every path must match the plain HistCuts::bin_of rule: BinSearch, 64-row blocks, separately
 * binned row chunks, any thread count and the DMatrix entry point. The helpers build cuts from the
 * same matrix they index, so feature counts always agree unless a test passes other cuts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "data/ghist_index.hpp"
#include "data_fixtures.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::data {
namespace {

// Builds at most max_bin cuts a feature from the matrix's own view and dereferences the result
// directly.
HistCuts cuts_of(const Matrix& m, std::uint64_t max_bin = 256) { return *HistCuts::from_view(m.view(), max_bin); }

GHistIndex index_of(const Matrix& m, std::uint64_t max_bin = 256) {
  // The cuts come from the same matrix, so the features always line up.
  return GHistIndex::from_view(m.view(), cuts_of(m, max_bin));
}

// Reads each id through operator[], so 16-bit and 32-bit storage compare as one vector type.
std::vector<std::uint32_t> ids_of(const BinIds& b) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < b.size(); ++i) out.push_back(b[i]);
  return out;
}

// Cuts of one numeric feature with `total` cut values 0, 1, 2, ...
HistCuts numeric_cuts(std::uint64_t features, std::uint64_t per_feature) {
  // Each feature gets the same per_feature cuts 0.5, 1.5, ..., so feature f's global ids start at
  // f * per_feature.
  HistCuts cuts;
  cuts.n_features = features;
  cuts.feature_types.assign(features, 0);
  std::vector<float> one(per_feature);
  // Half offsets put cuts midway between integers, so the 0.25 steps of BlockSearchEqualsBinOf
  // land both on cuts and between them.
  for (std::uint64_t i = 0; i < per_feature; ++i) one[i] = static_cast<float>(i) + 0.5f;
  for (std::uint64_t f = 0; f < features; ++f) EXPECT_TRUE(append_feature_cuts(cuts, one));
  return cuts;
}

// Feature 0 (1, 2, 3) takes ids 0 to 2 and feature 1 (10, 20, 30) takes 3 to 5, so rows read 0 3,
// 1 4, 2 5 and the column copy reads 0 to 5.
TEST(GHistIndex, DenseLayoutAndCopy) {
  const Matrix m = dense_matrix(3, 2, {1, 10, 2, 20, 3, 30});
  const GHistIndex g = index_of(m);
  EXPECT_TRUE(g.dense);
  EXPECT_TRUE(g.index.is_u16());
  EXPECT_EQ(g.row_ptr, (std::vector<std::uint64_t>{0, 2, 4, 6}));
  EXPECT_EQ(ids_of(g.index), (std::vector<std::uint32_t>{0, 3, 1, 4, 2, 5}));
  ASSERT_TRUE(g.columns && std::holds_alternative<DenseColumnBins>(*g.columns));
  EXPECT_EQ(ids_of(std::get<DenseColumnBins>(*g.columns).bins), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(g.cuts, cuts_of(m));

  Matrix holed = m;
  holed.dense[3] = kNaN;
  // Reuses the cuts of the full matrix so ids do not shift; dense[3] is row 1's feature 1, so that
  // row keeps only id 1 and row_ptr steps 2, 1, 2.
  const GHistIndex h = GHistIndex::from_view(holed.view(), cuts_of(m));
  EXPECT_FALSE(h.dense);
  EXPECT_EQ(h.row_ptr, (std::vector<std::uint64_t>{0, 2, 3, 5}));
  EXPECT_EQ(ids_of(h.index), (std::vector<std::uint32_t>{0, 3, 1, 2, 5}));
  // Five of six cells: a sparse copy with the absent cell marked.
  ASSERT_TRUE(h.columns && std::holds_alternative<SparseColumnBins>(*h.columns));
  EXPECT_EQ(ids_of(std::get<SparseColumnBins>(*h.columns).bins), (std::vector<std::uint32_t>{0, 1, 2, 3, 0xFFFF, 5}));
}

// A full sparse matrix in feature order still counts as dense; swapping row 0's two entries breaks
// only the order.
TEST(GHistIndex, SparseRowsOutOfColumnOrderAreNotDense) {
  Matrix m = to_sparse(dense_matrix(2, 2, {1, 10, 2, 20}));
  const HistCuts cuts = cuts_of(m);
  EXPECT_TRUE(GHistIndex::from_view(m.view(), cuts).dense);
  std::swap(m.indices[0], m.indices[1]);
  std::swap(m.values[0], m.values[1]);
  const GHistIndex g = GHistIndex::from_view(m.view(), cuts);
  EXPECT_FALSE(g.dense);
  // Row 0 now reads feature 1's 10 (id 2) before feature 0's 1 (id 0); the column copy is still
  // placed by feature, giving 0 1 2 3.
  EXPECT_EQ(ids_of(g.index), (std::vector<std::uint32_t>{2, 0, 1, 3}));  // stored order kept
  ASSERT_TRUE(g.columns && std::holds_alternative<SparseColumnBins>(*g.columns));
  EXPECT_EQ(ids_of(std::get<SparseColumnBins>(*g.columns).bins), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(GHistIndex, IdWidthAndSparseCopyLimits) {
  struct Case {
    std::uint64_t total;
    bool u16;
    bool sparse_copy;
  };
  // Two features; every row holds feature 0 only, so the matrix is exactly half full.
  for (const Case& c :
       {Case{65534, true, true}, Case{65535, true, false}, Case{65536, true, false}, Case{65537, false, true}}) {
    // Feature 0 gets total - 1 cuts and the appended single cut makes feature 1, so there are
    // exactly total bins.
    HistCuts cuts = numeric_cuts(1, c.total - 1);
    ASSERT_TRUE(append_feature_cuts(cuts, std::vector<float>{1.0f}));
    // The count and types are set after the append so they cover both features.
    cuts.n_features = 2;
    cuts.feature_types.assign(2, 0);
    // Only feature 0 is present, so two of four cells are filled.
    const Matrix m = to_sparse(dense_matrix(2, 2, {70000, kNaN, 3, kNaN}));
    const GHistIndex g = GHistIndex::from_view(m.view(), cuts);
    EXPECT_EQ(g.index.is_u16(), c.u16) << c.total;
    // 70000 lies above every cut and lands in feature 0's last bin, total - 2; 3 lies between cuts
    // 2.5 and 3.5, which gives id 3.
    EXPECT_EQ(ids_of(g.index), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.total - 2), 3}));
    // The copy is kept at 65534 bins, dropped at 65535 and 65536 while ids stay 16-bit, and back
    // at 65537, where ids widen and 0xFFFFFFFF marks absent cells.
    EXPECT_EQ(g.columns.has_value(), c.sparse_copy) << c.total;
    if (g.columns) {
      const std::uint32_t absent = c.u16 ? 0xFFFF : 0xFFFFFFFF;
      EXPECT_EQ(ids_of(std::get<SparseColumnBins>(*g.columns).bins),
                (std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.total - 2), 3, absent, absent}));
    }
  }
  // Less than half full: no copy.
  const Matrix thin = to_sparse(dense_matrix(2, 3, {1, kNaN, kNaN, 2, kNaN, kNaN}));
  // Two of six cells present, below half.
  EXPECT_FALSE(GHistIndex::from_view(thin.view(), cuts_of(thin)).columns.has_value());
}

TEST(GHistIndex, EdgesOfTheCuts) {
  Matrix m = dense_matrix(3, 2, {1, 5, 2, 2, 3, 7});
  m.types = {0, 1};
  const HistCuts cuts = cuts_of(m);  // feature 0: 2, 3, 6.00001; feature 1: 2, 5, 7
  const Matrix probe = dense_matrix(4, 2, {-100, 4, 3, 7, 6.00001f, 2, 1e9f, 5});
  // Feature 1 is categorical. -100 falls below every cut (0). The unseen category 4 takes the
  // feature's first bin (3). 3 equals a cut and moves past it (2). 6.00001 and 1e9 stay in the
  // last bin (2).
  const GHistIndex g = GHistIndex::from_view(probe.view(), cuts);
  EXPECT_EQ(ids_of(g.index), (std::vector<std::uint32_t>{0, 3, 2, 5, 2, 3, 2, 4}));
}

// The blocked search equals the plain upper-bound rule for every cut count
// around the block sizes, at and between the cuts.
TEST(GHistIndex, BlockSearchEqualsBinOf) {
  for (std::uint64_t n : {1u, 15u, 16u, 17u, 255u, 256u, 257u, 600u}) {
    HistCuts cuts = numeric_cuts(2, n);
    // Built once from the cuts; the loop covers values below the first cut and above the last.
    const BinSearch search = BinSearch::build(cuts);
    for (std::uint64_t f = 0; f < 2; ++f) {
      for (float x = -2.0f; x < static_cast<float>(n) + 2.0f; x += 0.25f) {
        ASSERT_EQ(search.bin(f, x), cuts.bin_of(f, x)) << n << " " << x;
      }
    }
  }
}

// Blocks of 64 rows without missing cells are binned feature by feature; the
// ids must equal the per-cell rule, also next to a block that has a hole.
TEST(GHistIndex, FullBlocksEqualPerCellRule) {
  // Fixed seed; column 1 holds integers 0 to 8 and is categorical, and columns 0 and 2 hold
  // rounded normals, so many values repeat and meet cuts exactly.
  std::mt19937 gen(4);
  std::normal_distribution<float> normal;
  const std::uint64_t rows = 200, cols = 3;
  Matrix m = dense_matrix(rows, cols, std::vector<float>(rows * cols));
  for (std::uint64_t i = 0; i < rows * cols; ++i) {
    m.dense[i] = i % cols == 1 ? static_cast<float>(gen() % 9) : std::round(normal(gen) * 8.0f);
  }
  m.types = {0, 1, 0};
  // Row 100 falls in rows 64 to 127, the second 64-row block.
  m.dense[100 * cols + 2] = kNaN;  // only the second block has a missing cell
  // 16 bins a feature keeps many cells exactly on a cut.
  const GHistIndex g = GHistIndex::from_view(m.view(), cuts_of(m, 16));
  EXPECT_FALSE(g.dense);
  std::vector<std::uint32_t> expected;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      const float x = m.dense[r * cols + c];
      if (!std::isnan(x)) expected.push_back(g.cuts.bin_of(c, x));
    }
  }
  EXPECT_EQ(ids_of(g.index), expected);
  // Row 100 keeps two of its three cells, and the total is 600 cells less the one hole.
  EXPECT_EQ(g.row_ptr[101] - g.row_ptr[100], 2u);
  EXPECT_EQ(g.row_ptr.back(), rows * cols - 1);
}

TEST(GHistIndex, RowChunks) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // 2000 rows of 50 cells on 8 threads split at row 1024 into two chunks.
  EXPECT_EQ(row_chunks(2000, 50, 8), (Ranges{{0, 1024}, {1024, 2000}}));
  EXPECT_EQ(row_chunks(1000, 50, 8), (Ranges{{0, 1000}}));  // 50,000 cells: one chunk
  // One thread gives one chunk.
  EXPECT_EQ(row_chunks(2000, 50, 1), (Ranges{{0, 2000}}));
  // 100000 single-cell rows on 4 threads split into four equal chunks of 25000.
  EXPECT_EQ(row_chunks(100000, 1, 4), (Ranges{{0, 25000}, {25000, 50000}, {50000, 75000}, {75000, 100000}}));
}

// Chunks binned separately and concatenated give the index of one pass.
TEST(GHistIndex, ChunksConcatenate) {
  for (bool sparse : {false, true}) {
    Matrix m = mixed_matrix(3000);
    if (sparse) m = to_sparse(m);
    const HistCuts cuts = cuts_of(m);
    const BinSearch search = BinSearch::build(cuts);
    // Bins all rows in one pass; part.row_ends below are relative to each chunk.
    const BinnedRows whole = bin_rows(m.view(), search, 0, m.rows, true);
    std::vector<std::uint32_t> joined;
    std::vector<std::uint64_t> ends;
    for (auto [b, e] : row_chunks(m.rows, m.cols, 3)) {
      const BinnedRows part = bin_rows(m.view(), search, b, e, true);
      // Shifts each chunk's row ends by the ids already joined, so they line up with the
      // single-pass ends.
      for (std::uint64_t end : part.row_ends) ends.push_back(joined.size() + end);
      const auto ids = ids_of(part.bins);
      joined.insert(joined.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(joined, ids_of(whole.bins));
    EXPECT_EQ(ends, whole.row_ends);
    // largest_bin must equal the largest id actually written.
    EXPECT_EQ(whole.largest_bin, *std::max_element(joined.begin(), joined.end()));
  }
}

TEST(GHistIndex, ThreadCountDoesNotChangeTheIndex) {
  for (bool sparse : {false, true}) {
    Matrix m = mixed_matrix(20000);
    if (sparse) m = to_sparse(m);
    const auto build = [&](std::size_t threads) {
      // Runs the same build inside a pool of the given size.
      return pool::testing::on_threads(threads, [&] { return index_of(m); });
    };
    const GHistIndex one = build(1);
    for (std::size_t threads : {2u, 8u}) {
      const GHistIndex many = build(threads);
      EXPECT_EQ(many.index, one.index);
      EXPECT_EQ(many.row_ptr, one.row_ptr);
      EXPECT_EQ(many.cuts, one.cuts);
      EXPECT_EQ(many.dense, one.dense);
      ASSERT_EQ(many.columns.has_value(), one.columns.has_value());
      // mixed_matrix is built here so that both forms end up with the sparse column copy.
      ASSERT_TRUE(one.columns.has_value());
      EXPECT_EQ(std::get<SparseColumnBins>(*many.columns).bins, std::get<SparseColumnBins>(*one.columns).bins);
    }
    // Every id matches the plain rule.
    const MatrixView v = m.view();
    // at walks stored cells in order: in dense form missing cells are skipped, in sparse form it
    // indexes values and indices and leaves the row at indptr[r + 1].
    std::uint64_t at = 0;
    for (std::uint64_t r = 0; r < m.rows; ++r) {
      for (std::uint64_t c = 0; c < m.cols; ++c) {
        const float x = sparse ? m.values[at] : m.dense[r * m.cols + c];
        if (!sparse && v.is_missing(x)) continue;
        const std::uint64_t f = sparse ? m.indices[at] : c;
        ASSERT_EQ(one.index[at], one.cuts.bin_of(f, x));
        ++at;
        if (sparse && at == m.indptr[r + 1]) break;
      }
    }
    // Every stored cell must have been visited exactly once.
    EXPECT_EQ(at, one.index.size());
  }
}

// The row-blocked sparse copy equals the reference transposition by 8-feature chunks.
TEST(GHistIndex, SparseCopyMatchesChunkedTranspose) {
  std::mt19937 gen(9);
  const std::uint64_t rows = 9000, cols = 21;  // above the parallel threshold
  Matrix d = dense_matrix(rows, cols, std::vector<float>(rows * cols));
  // About a third of the cells are NaN, so the sparse copy must mark many absent cells.
  for (float& v : d.dense) v = gen() % 3 == 0 ? kNaN : static_cast<float>(gen() % 1000);
  const Matrix m = to_sparse(d);
  const GHistIndex g = pool::testing::on_threads(4, [&] { return index_of(m); });
  ASSERT_TRUE(g.columns && std::holds_alternative<SparseColumnBins>(*g.columns));
  // With at most 1000 distinct values a feature, the ids fit 16 bits.
  const auto& ids = *g.index.u16();
  std::vector<std::uint32_t> bin_feature;
  // Maps each global bin id to its feature by repeating f n_bins(f) times.
  for (std::uint64_t f = 0; f < cols; ++f) bin_feature.insert(bin_feature.end(), g.cuts.n_bins(f), f);
  // Feature-major, rows entries a feature, preset to the absent marker.
  std::vector<std::uint16_t> expected(rows * cols, 0xFFFF);
  for (std::uint64_t f0 = 0; f0 < cols; f0 += 8) {
    const std::uint64_t width = std::min<std::uint64_t>(8, cols - f0);
    // Each call fills the slice for features f0 to f0 + width; with 21 features the widths are 8,
    // 8 and 5.
    transpose_sparse<std::uint16_t>(ids, g.row_ptr, bin_feature, rows,
                                    std::span<std::uint16_t>(expected).subspan(f0 * rows, width * rows), f0, width);
  }
  const auto& got = *std::get<SparseColumnBins>(*g.columns).bins.u16();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()));
}

// Without missing cells and with at most 256 bins a feature, the compact layout
// holds each wide id less its feature's first bin, row-major and feature-major,
// without row-wise ids or the wide copy; at any thread count. Otherwise the
// index is the wide one.
TEST(GHistIndex, CompactLayoutHoldsTheWideIdsFromEachFeaturesFirstBin) {
  // Fills the missing cells of columns 3 and 5 so that the wide index below is dense.
  Matrix full = mixed_matrix(20000);
  for (std::uint64_t r = 0; r < full.rows; ++r) {
    for (const std::uint64_t c : {3u, 5u}) {
      float& x = full.dense[r * full.cols + c];
      if (std::isnan(x)) x = static_cast<float>(r % 7);
    }
  }
  const HistCuts cuts = cuts_of(full);
  const GHistIndex wide = index_of(full);
  ASSERT_TRUE(wide.dense);
  for (const std::size_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const GHistIndex compact = pool::testing::on_threads(
        threads, [&] { return GHistIndex::from_view(full.view(), cuts, IndexLayout::Compact); });
    ASSERT_TRUE(compact.is_compact());
    EXPECT_TRUE(compact.dense);
    EXPECT_EQ(compact.index.size(), 0u);
    EXPECT_TRUE(compact.row_ptr.empty());
    EXPECT_FALSE(compact.columns.has_value());
    EXPECT_EQ(compact.cuts, cuts);
    // One byte-sized id a cell, row-major.
    ASSERT_EQ(compact.compact.size(), full.rows * full.cols);
    for (std::uint64_t i = 0; i < compact.compact.size(); ++i) {
      // Row-major, so i % cols is the feature; adding its first global id restores the wide id.
      ASSERT_EQ(cuts.cut_ptrs[i % full.cols] + compact.compact[i], wide.index[i]) << i;
    }
    // The feature-major bytes: the wide copy's global ids less each feature's first bin.
    ASSERT_TRUE(wide.columns && std::holds_alternative<DenseColumnBins>(*wide.columns));
    const BinIds& wide_columns = std::get<DenseColumnBins>(*wide.columns).bins;
    ASSERT_EQ(compact.compact_columns.size(), wide_columns.size());
    for (std::uint64_t i = 0; i < compact.compact_columns.size(); ++i) {
      // Feature-major, so i / rows is the feature.
      ASSERT_EQ(cuts.cut_ptrs[i / full.rows] + compact.compact_columns[i], wide_columns[i]) << i;
    }
  }

  // Where the compact layout cannot hold the matrix, the wide index is built.
  Matrix holed = full;
  // One NaN cell in the whole matrix must be enough to force the wide index.
  holed.dense[12345] = kNaN;
  Matrix marked = full;
  // Makes an existing value the missing marker, so its cells count as missing.
  marked.missing = marked.dense[77];
  Matrix fine = dense_matrix(3000, 2, std::vector<float>(6000));
  // 3000 distinct values a feature with max_bin 1024 give more than 256 bins.
  for (std::uint64_t i = 0; i < 6000; ++i) fine.dense[i] = static_cast<float>(i);  // 1,024 bins a feature
  struct WideOnly {
    const char* name;
    const Matrix* m;
    std::uint64_t max_bin;
  };
  const std::vector<WideOnly> wide_only = {
      {"a missing cell", &holed, 256}, {"a missing marker", &marked, 256}, {"over 256 bins", &fine, 1024}};
  for (const auto& [name, m, max_bin] : wide_only) {
    SCOPED_TRACE(name);
    const HistCuts c = cuts_of(*m, max_bin);
    const GHistIndex got = GHistIndex::from_view(m->view(), c, IndexLayout::Compact);
    const GHistIndex want = GHistIndex::from_view(m->view(), c);
    EXPECT_FALSE(got.is_compact());
    EXPECT_TRUE(got.compact_columns.empty());
    // The fallback must equal the default build exactly.
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(got.row_ptr, want.row_ptr);
    EXPECT_EQ(got.dense, want.dense);
  }
  const Matrix sparse = to_sparse(full);
  // Sparse input and a matrix of zero rows also fall back to the wide index.
  EXPECT_FALSE(GHistIndex::from_view(sparse.view(), cuts, IndexLayout::Compact).is_compact());
  const Matrix empty = dense_matrix(0, 6, {});
  EXPECT_FALSE(GHistIndex::from_view(empty.view(), cuts, IndexLayout::Compact).is_compact());
}

TEST(GHistIndex, MismatchedCutsAreAFault) {
  const Matrix m = dense_matrix(2, 2, {1, 2, 3, 4});
  const Matrix other = dense_matrix(2, 1, {1, 2});
  // Cuts of one feature against a two-feature matrix must throw, not index out of range.
  EXPECT_THROW(GHistIndex::from_view(m.view(), cuts_of(other)), std::logic_error);
}

TEST(GHistIndex, FromDataMatrix) {
  for (bool sparse : {false, true}) {
    Matrix m = mixed_matrix(5000);
    if (sparse) m = to_sparse(m);
    const DMatrix d = to_dmatrix(m);
    // Cuts and index both built from the DMatrix must equal the view path.
    const GHistIndex g = GHistIndex::from_dmatrix(d, *HistCuts::from_dmatrix(d, 256));
    const GHistIndex expected = index_of(m);
    EXPECT_EQ(g.index, expected.index);
    EXPECT_EQ(g.row_ptr, expected.row_ptr);
    EXPECT_EQ(g.cuts, expected.cuts);
  }
}

}  // namespace
}  // namespace kelvara::data
