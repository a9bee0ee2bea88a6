/*
 * Tests the data matrix. It is built from dense rows or CSR and reports the exact message of the
 * first failing check. Cells are read through a missing-value marker, the matrix converts to CSC,
 * and row selection carries row metadata along. Setters cover weights, margins, groups, label
 * bounds, labels, feature weights and feature types. Outcomes are compared as display strings
 * through error_of, where an empty string means success. One test checks that the dense scan
 * helpers agree in parallel on four threads and sequentially, and that one thread turns the
 * parallel path off.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "data/dense_scan.hpp"
#include "data/dmatrix.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::data {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

template <class T>
std::string error_of(const Result<T>& r) {
  // An empty string on success lets success cases share the string comparison with refusals.
  return r ? "" : r.error().display();
}

DMatrix dense(OverwriteVector<float> values, std::uint64_t rows, std::uint64_t cols) {
  return DMatrix::from_dense_vec(std::move(values), rows, cols).value();
}

// 3 x 3: row 0 = {0: 1, 2: 2}, row 1 = {}, row 2 = {1: 3, 0: 4}
DMatrix sparse() { return DMatrix::from_csr({0, 2, 2, 4}, {0, 2, 1, 0}, {1, 2, 3, 4}, 3).value(); }

TEST(DMatrixDense, ChecksInOrder) {
  struct Case {
    std::vector<float> values;
    std::uint64_t rows, cols;
    float missing;
    const char* error;
  };
  // Each case passes every check before the one it fails. 2^40 x 2^30 = 2^70 values overflow 64
  // bits. kMaxColumns is 2^32, so 2^32 + 1 columns is refused before the length is looked at,
  // while exactly 2^32 passes on to the length check.
  const std::vector<Case> cases = {
      {{1, 2}, 3, 0, kNaN, "empty dataset: `data` has no columns"},
      {{}, 0, 4, kNaN, "empty dataset: `data` has no rows"},
      {{1},
       std::uint64_t{1} << 40,
       std::uint64_t{1} << 30,
       kNaN,
       "invalid data: 1099511627776 rows of 1073741824 columns exceed 2^64 values"},
      // Past the column ids' reach; a column count they can reach is judged by the length.
      {{1},
       1,
       kMaxColumns + 1,
       kNaN,
       "invalid data: `n_cols` must be <= 4294967296 (column ids are 32-bit), got 4294967297"},
      {{1}, 1, kMaxColumns, kNaN, "dimension mismatch: dense data length (expected 4294967296, got 1)"},
      {{1, 2, 3}, 2, 2, kNaN, "dimension mismatch: dense data length (expected 4, got 3)"},
      {{1, kNaN, 3, -1}, 2, 2, -1.0f, "invalid data: non-missing feature values must be finite"},
      {{1, kInf, 3, -1}, 2, 2, -1.0f, "invalid data: non-missing feature values must be finite"},
      {{1, -kInf, 3, 4}, 2, 2, kNaN, "invalid data: non-missing feature values must be finite"},
      {{1, kNaN, 3, 4}, 2, 2, kNaN, ""},
      {{1, kInf, 3, 4}, 2, 2, kInf, ""},
  };
  // With marker -1, NaN and infinity are ordinary values and must be finite. A cell equal to the
  // marker is missing and skips the finiteness check, even when the marker is NaN or infinity.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(DMatrix::from_dense_with_missing(c.values, c.rows, c.cols, c.missing)), c.error)
        << c.rows << "x" << c.cols;
  }
  // from_dense_vec uses NaN as its marker, so an infinite cell is not missing and is refused.
  EXPECT_EQ(error_of(DMatrix::from_dense_vec({1, kInf}, 1, 2)),
            "invalid data: non-missing feature values must be finite");
}

TEST(DMatrixDense, FromVecKeepsBufferAndMarker) {
  OverwriteVector<float> values{1, kNaN, 3, 4};
  // The pointer is kept to show that the storage adopts the moved buffer rather than a copy.
  const float* buffer = values.data();
  DMatrix m = dense(std::move(values), 2, 2);
  EXPECT_EQ(std::get<DenseStorage>(m.storage()).values.data(), buffer);
  EXPECT_TRUE(std::isnan(m.missing()));
  // Without labels, the target count is 1.
  EXPECT_EQ(m.n_targets(), 1u);
  // Every column numeric, held as no per-column bytes at all.
  EXPECT_TRUE(m.categorical_columns().empty());
  EXPECT_TRUE(m.column_kinds().empty());
  EXPECT_FALSE(m.is_categorical(0) || m.is_categorical(1));
  // get yields no value for a missing cell, here the NaN at row 0, column 1, and for any row or
  // column past the shape.
  EXPECT_FALSE(m.get(0, 1));
  EXPECT_EQ(m.get(1, 0), 3.0f);
  EXPECT_FALSE(m.get(2, 0));
  EXPECT_FALSE(m.get(0, 2));
}

TEST(DMatrixDense, OtherMarkerMakesEqualCellsMissing) {
  const std::vector<float> values{-1, 2, 3, -1};
  // With marker -1, the first and last cells read as missing.
  DMatrix m = DMatrix::from_dense_with_missing(values, 2, 2, -1.0f).value();
  EXPECT_EQ(m.missing(), -1.0f);
  EXPECT_FALSE(m.get(0, 0));
  EXPECT_EQ(m.get(0, 1), 2.0f);
  EXPECT_EQ(m.get(1, 0), 3.0f);
  EXPECT_FALSE(m.get(1, 1));
  // Cells equal to the marker are stored unchanged.
  EXPECT_TRUE(std::ranges::equal(std::get<DenseStorage>(m.storage()).values, values));
}

// The parallel scan and copy must agree with the sequential ones, including
// where the first bad value sits.
TEST(DMatrixDense, ParallelScanMatchesSequential) {
  // 5 x 220001 = 1,100,005 values, which check_dense reads as 220001 rows of 5 columns. The values
  // run from -500 to 499, all finite.
  const std::size_t n = 5 * 220001;  // above the parallel threshold
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i % 1000) - 500.0f;
  pool::testing::on_threads(4, [&] {
    // On four threads the size decides, and one value below kParallelScanValues stays sequential.
    EXPECT_TRUE(use_parallel_scan(n));
    EXPECT_FALSE(use_parallel_scan(kParallelScanValues - 1));
    EXPECT_EQ(check_dense(values, n / 5, 5, kNaN).value(), true);
    // The bad value is planted at the start, middle and end, so the chunk holding it varies.
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      std::vector<float> bad = values;
      bad[at] = kNaN;
      // A NaN equal to the NaN marker is missing, so the scan passes. Under marker -1 the same NaN
      // is refused in both modes.
      EXPECT_TRUE(scan_finite(bad, kNaN, true));
      EXPECT_FALSE(scan_finite(bad, -1.0f, true)) << at;
      EXPECT_FALSE(scan_finite(bad, -1.0f, false)) << at;
      bad[at] = -kInf;
      // -infinity is never equal to the NaN marker, so it is refused.
      EXPECT_FALSE(scan_finite(bad, kNaN, true)) << at;
    }
    EXPECT_EQ(copy_values<std::vector<float>>(values, true), values);
  });
  // With one thread the parallel path is off whatever the size.
  pool::testing::on_threads(1, [&] { EXPECT_FALSE(use_parallel_scan(n)); });
}

TEST(DMatrixCsr, ChecksInOrder) {
  struct Case {
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    std::uint64_t cols;
    const char* error;
  };
  // Each case fails exactly one check after passing the earlier ones. A column count over 2^32 is
  // reported before an indices/values length mismatch. An offset of 3 past two stored values is an
  // out-of-range offset, not a terminal mismatch. With columns 7 and 9 both out of range for 5
  // columns, 9 is named. The last case shows that an empty row and one column used in different
  // rows are accepted.
  const std::vector<Case> cases = {
      {{}, {}, {}, 3, "empty dataset: `indptr` is empty; it holds one offset per row and one more"},
      {{0}, {}, {}, 3, "empty dataset: `indptr` holds a single offset, so no rows"},
      {{0, 0}, {}, {}, 0, "empty dataset: `n_cols` is 0"},
      {{0, 1},
       {0},
       {1},
       std::uint64_t{1} << 63,
       "invalid data: `n_cols` must be <= 4294967296 (column ids are 32-bit), got 9223372036854775808"},
      {{0, 1},
       {0, 1},
       {1},
       kMaxColumns + 1,
       "invalid data: `n_cols` must be <= 4294967296 (column ids are 32-bit), got 4294967297"},
      {{0, 2}, {0, 1}, {1}, 3, "dimension mismatch: csr indices/values length (expected 2, got 1)"},
      {{1, 2}, {0, 1}, {1, 2}, 3, "invalid csr indptr: the first offset must be 0"},
      {{0, 2, 1}, {0, 1}, {1, 2}, 3, "invalid csr indptr: offsets must be monotonic and within the values array"},
      {{0, 1, 3}, {0, 1}, {1, 2}, 3, "invalid csr indptr: offsets must be monotonic and within the values array"},
      {{0, 1}, {0, 1}, {1, 2}, 3, "dimension mismatch: csr indptr terminal (expected 2, got 1)"},
      {{0, 2}, {7, 9}, {1, 2}, 5, "invalid csr indices: column 9 is not below `n_cols` (5)"},
      {{0, 2}, {0, 1}, {1, kNaN}, 3, "invalid csr values: stored feature values must be finite"},
      {{0, 3}, {4, 1, 4}, {1, 2, 3}, 5, "invalid csr indices: duplicate column 4 in row 0"},
      {{0, 1, 4}, {1, 2, 3, 2}, {1, 2, 3, 4}, 5, "invalid csr indices: duplicate column 2 in row 1"},
      {{0, 1, 1, 2}, {1, 1}, {1, 2}, 5, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(DMatrix::from_csr(c.indptr, c.indices, c.values, c.cols)), c.error) << c.error;
  }
}

// Column ids far beyond the stored-value count take the per-row sort path;
// the first repeat in stored order is reported either way.
TEST(DMatrixCsr, DuplicatesFoundWithHugeColumnIds) {
  // 200001 possible columns against five stored values, the case the comment above says takes the
  // per-row sort path.
  const std::uint32_t big = 200000;
  // The rows are {big} and {9, big, 3, 9}. Big in two different rows is no repeat, while 9 repeats
  // within row 1.
  EXPECT_EQ(error_of(DMatrix::from_csr({0, 1, 5}, {big, 9, big, 3, 9}, {1, 2, 3, 4, 5}, big + 1)),
            "invalid csr indices: duplicate column 9 in row 1");
  // 5 repeats at position 2, before big repeats at position 3, so 5 is named.
  EXPECT_EQ(error_of(DMatrix::from_csr({0, 4}, {big, 5, 5, big}, {1, 2, 3, 4}, big + 1)),
            "invalid csr indices: duplicate column 5 in row 0");
  EXPECT_TRUE(DMatrix::from_csr({0, 2}, {big, 1}, {1, 2}, big + 1));
}

TEST(DMatrixCsr, GetReadsStoredCells) {
  DMatrix m = sparse();
  EXPECT_EQ(m.n_rows(), 3u);
  EXPECT_FALSE(m.is_dense());
  EXPECT_EQ(m.get(0, 2), 2.0f);
  // Absent cells, the empty row 1 and row 3 past the end all yield no value.
  EXPECT_FALSE(m.get(0, 1));
  EXPECT_FALSE(m.get(1, 0));
  EXPECT_EQ(m.get(2, 0), 4.0f);
  EXPECT_FALSE(m.get(3, 0));
}

TEST(DMatrixCsc, DenseAndSparseAgree) {
  DMatrix d = DMatrix::from_dense_with_missing(std::vector<float>{1, -1, 2, -1, -1, -1, 4, 3, -1}, 3, 3, -1.0f).value();
  // With -1 as marker, the dense rows are (1, -, 2), (-, -, -), (4, 3, -). Column 0 holds rows 0
  // and 2, column 1 holds row 2, and column 2 holds row 0, so col_ptr is 0, 2, 3, 4 and marker
  // cells are left out.
  CscMatrix csc = d.to_csc();
  EXPECT_EQ(csc.col_ptr, (std::vector<std::uint64_t>{0, 2, 3, 4}));
  EXPECT_EQ(csc.row_ids, (std::vector<std::uint32_t>{0, 2, 2, 0}));
  EXPECT_EQ(csc.values, (std::vector<float>{1, 4, 3, 2}));
  // The sparse fixture holds the same cells, with row 2's columns out of order, and converts to
  // the same CSC.
  CscMatrix s = sparse().to_csc();
  EXPECT_EQ(s.col_ptr, (std::vector<std::uint64_t>{0, 2, 3, 4}));
  EXPECT_EQ(s.row_ids, (std::vector<std::uint32_t>{0, 2, 2, 0}));
  EXPECT_EQ(s.values, (std::vector<float>{1, 4, 3, 2}));
}

TEST(DMatrixSelect, GathersRowsAndMeta) {
  // Rows (1, -), (2, 3), (-, 5) with -1 as marker, followed by one setter for each kind of
  // metadata.
  DMatrix m = DMatrix::from_dense_with_missing(std::vector<float>{1, -1, 2, 3, -1, 5}, 3, 2, -1.0f).value();
  m = std::move(m).with_label_matrix(std::vector<float>{10, 11, 20, 21, 30, 31}, 2).value();
  m = std::move(m).with_weights(std::vector<float>{1, 2, 3}).value();
  m = std::move(m).with_base_margin(std::vector<float>{0.1f, 0.2f, 0.3f}).value();
  m = std::move(m).with_label_bounds(std::vector<float>{0, 1, 2}, std::vector<float>{5, 6, kInf}).value();
  m = std::move(m).with_group_sizes(std::vector<std::uint64_t>{1, 2}).value();
  m = std::move(m).with_feature_weights(std::vector<float>{1, 0}).value();
  m = std::move(m).with_feature_types(std::vector<std::uint8_t>{0, 1}).value();

  // Row 2 twice, then row 0: repeats are allowed and the given order is kept.
  const std::vector<std::uint64_t> rows{2, 2, 0};
  DMatrix s = m.select_rows(rows).value();
  EXPECT_EQ(s.n_rows(), 3u);
  // The selection stores marker cells as NaN and uses NaN as its marker, so values[0] and
  // values[5], the missing cells of rows 2 and 0, are NaN.
  EXPECT_TRUE(std::isnan(s.missing()));
  const auto& values = std::get<DenseStorage>(s.storage()).values;
  ASSERT_EQ(values.size(), 6u);
  EXPECT_TRUE(std::isnan(values[0]));
  EXPECT_EQ(values[1], 5.0f);
  EXPECT_EQ(values[4], 1.0f);
  EXPECT_TRUE(std::isnan(values[5]));
  EXPECT_EQ(s.n_targets(), 2u);
  // Labels, weights, margins and bounds are gathered with their rows, and labels keep both targets
  // per row.
  EXPECT_EQ(*s.labels(), (std::vector<float>{30, 31, 30, 31, 10, 11}));
  EXPECT_EQ(*s.weights(), (std::vector<float>{3, 3, 1}));
  EXPECT_EQ(*s.base_margin(), (std::vector<float>{0.3f, 0.3f, 0.1f}));
  EXPECT_EQ(*s.label_lower_bound(), (std::vector<float>{2, 2, 0}));
  EXPECT_EQ(*s.label_upper_bound(), (std::vector<float>{kInf, kInf, 5}));
  // Per-column data is copied whole rather than gathered.
  EXPECT_EQ(*s.feature_weights(), (std::vector<float>{1, 0}));
  EXPECT_EQ(s.column_kinds(), (std::vector<std::uint8_t>{0, 1}));
  // Groups are not carried into the selection.
  EXPECT_FALSE(s.groups());
  EXPECT_TRUE(m.groups());  // the source is unchanged

  EXPECT_EQ(error_of(m.select_rows(std::vector<std::uint64_t>{0, 3})),
            "invalid parameter `rows`: row index 3 is out of bounds for 3 rows");
  EXPECT_EQ(error_of(m.select_rows({})), "empty dataset: `rows` selects no rows");
}

TEST(DMatrixSelect, SparseRowsAndMarginWidth) {
  // Six margins over three rows make the margins two wide.
  DMatrix m = std::move(sparse()).with_base_margin(std::vector<float>{1, 2, 3, 4, 5, 6}).value();
  DMatrix s = m.select_rows(std::vector<std::uint64_t>{2, 1}).value();
  const auto& csr = std::get<CsrStorage>(s.storage());
  // Row 2 keeps its two entries in stored order, column 1 then column 0, and row 1 stays empty.
  EXPECT_EQ(csr.indptr, (std::vector<std::uint64_t>{0, 2, 2}));
  EXPECT_EQ(csr.indices, (std::vector<std::uint32_t>{1, 0}));
  // Margins move in pairs: row 2's (5, 6), then row 1's (3, 4).
  EXPECT_EQ(*s.base_margin(), (std::vector<float>{5, 6, 3, 4}));
  // An empty selection is refused for CSR as well.
  EXPECT_EQ(error_of(m.select_rows({})), "empty dataset: `rows` selects no rows");
}

TEST(DMatrixSetters, Refusals) {
  using Setter = std::function<Result<DMatrix>(DMatrix)>;
  const std::vector<float> zeros{0, 0, 0};
  struct Case {
    Setter set;
    const char* error;
  };
  // -0.0 counts as non-negative, and one positive weight is enough. Margins must be a non-zero
  // multiple of the 3 rows, so six values give two per row. Group sizes summing past 2^64 are
  // reported as overflow rather than as a wrong sum. 3 rows times 2^63 targets overflow. Group
  // weights are refused until group sizes exist.
  const std::vector<Case> cases = {
      {[](DMatrix m) { return std::move(m).with_weights(std::vector<float>{1, 2}); },
       "dimension mismatch: weights (expected 3, got 2)"},
      {[](DMatrix m) { return std::move(m).with_weights(std::vector<float>{1, -1, 2}); },
       "invalid weights: weights must be finite and non-negative"},
      {[](DMatrix m) { return std::move(m).with_weights(std::vector<float>{1, kNaN, 2}); },
       "invalid weights: weights must be finite and non-negative"},
      {[&](DMatrix m) { return std::move(m).with_weights(zeros); },
       "invalid weights: at least one weight must be positive"},
      {[](DMatrix m) { return std::move(m).with_weights(std::vector<float>{-0.0f, 1, 0}); }, ""},
      {[](DMatrix m) { return std::move(m).with_base_margin(std::vector<float>{1, 2, 3, 4}); },
       "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {[](DMatrix m) { return std::move(m).with_base_margin({}); },
       "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {[](DMatrix m) { return std::move(m).with_base_margin(std::vector<float>{1, 2, kInf}); },
       "invalid base_margin: all margins must be finite"},
      {[](DMatrix m) { return std::move(m).with_base_margin(std::vector<float>(6, 1.0f)); }, ""},
      {[](DMatrix m) { return std::move(m).with_group_sizes(std::vector<std::uint64_t>{3, 0, 0}); },
       "invalid group_sizes: groups must be non-empty and every group must contain a row"},
      {[](DMatrix m) { return std::move(m).with_group_sizes({}); },
       "invalid group_sizes: groups must be non-empty and every group must contain a row"},
      {[](DMatrix m) { return std::move(m).with_group_sizes(std::vector<std::uint64_t>{~std::uint64_t{0}, 4}); },
       "invalid group_sizes: the sizes must sum to the row count (3); their sum exceeds 2^64"},
      {[](DMatrix m) { return std::move(m).with_group_sizes(std::vector<std::uint64_t>{1, 1}); },
       "dimension mismatch: group sizes sum (expected 3, got 2)"},
      {[](DMatrix m) { return std::move(m).with_label_bounds(std::vector<float>{1, 2}, std::vector<float>{1, 2}); },
       "dimension mismatch: label_lower_bound (expected 3, got 2)"},
      {[](DMatrix m) { return std::move(m).with_label_bounds(std::vector<float>{1, 2, 3}, std::vector<float>{1, 2}); },
       "dimension mismatch: label_upper_bound (expected 3, got 2)"},
      {[](DMatrix m) {
         // Both arrays hold a NaN, and the lower bound is named first.
         return std::move(m).with_label_bounds(std::vector<float>{1, kNaN, 3}, std::vector<float>{kNaN, 2, 3});
       },
       "invalid label_lower_bound: label bounds must not be NaN"},
      {[](DMatrix m) {
         return std::move(m).with_label_bounds(std::vector<float>{1, 2, 3}, std::vector<float>{kNaN, 2, 3});
       },
       "invalid label_upper_bound: label bounds must not be NaN"},
      {[](DMatrix m) {
         // Infinite bounds are allowed, since only NaN is refused.
         return std::move(m).with_label_bounds(std::vector<float>{-kInf, 2, 3}, std::vector<float>{kInf, 2, 3});
       },
       ""},
      {[](DMatrix m) { return std::move(m).with_label_matrix(std::vector<float>{1, 2, 3}, 0); },
       "invalid labels: n_targets must be at least 1"},
      {[](DMatrix m) { return std::move(m).with_label_matrix(std::vector<float>{1}, std::uint64_t{1} << 63); },
       "invalid labels: 3 rows of 9223372036854775808 targets exceed 2^64 labels"},
      {[](DMatrix m) { return std::move(m).with_label_matrix(std::vector<float>{1, 2, 3}, 2); },
       "dimension mismatch: labels (expected 6, got 3)"},
      {[](DMatrix m) { return std::move(m).with_label_matrix(std::vector<float>{1, kInf, 3}, 1); },
       "invalid labels: all labels must be finite"},
      {[](DMatrix m) { return std::move(m).with_feature_types(std::vector<std::uint8_t>{0}); },
       "dimension mismatch: feature_types length (expected 2, got 1)"},
      {[](DMatrix m) { return std::move(m).with_feature_types(std::vector<std::uint8_t>{0, 2}); },
       "invalid feature_types: feature 1 has type 2; expected 0 (numeric) or 1 (categorical)"},
      {[](DMatrix m) { return std::move(m).with_group_weights(std::vector<float>{1}); },
       "invalid group_weights: attach group sizes first"},
      {[](DMatrix m) { return std::move(m).with_feature_weights(std::vector<float>{1}); },
       "dimension mismatch: feature_weights (expected 2, got 1)"},
      {[](DMatrix m) { return std::move(m).with_feature_weights(std::vector<float>{1, -2}); },
       "invalid feature_weights: feature weights must be finite and non-negative"},
      {[](DMatrix m) { return std::move(m).with_feature_weights(std::vector<float>{0, -0.0f}); },
       "invalid feature_weights: at least one feature weight must be positive"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh 3 x 2 matrix, so no setter sees another's result.
    EXPECT_EQ(error_of(c.set(dense({1, 2, 3, 4, 5, 6}, 3, 2))), c.error) << c.error;
  }
}

TEST(DMatrixSetters, GroupWeightsExpandToRows) {
  // Five rows in groups of 2 and 3.
  DMatrix m = std::move(dense({1, 2, 3, 4, 5}, 5, 1)).with_group_sizes(std::vector<std::uint64_t>{2, 3}).value();
  // DMatrix(m) copies, so each refusal leaves m intact for the later calls.
  EXPECT_EQ(error_of(DMatrix(m).with_group_weights(std::vector<float>{1, 2, 3})),
            "dimension mismatch: group_weights length (expected 2, got 3)");
  for (const std::vector<float>& bad : {std::vector<float>{0, 0}, std::vector<float>{1, kNaN}}) {
    EXPECT_EQ(error_of(DMatrix(m).with_group_weights(bad)),
              "invalid group_weights: weights must be finite and non-negative with at least one positive value");
  }
  DMatrix w = std::move(m).with_group_weights(std::vector<float>{0.5f, 2}).value();
  // Each group's weight is repeated across its rows: 0.5 twice, then 2 three times.
  EXPECT_EQ(*w.weights(), (std::vector<float>{0.5f, 0.5f, 2, 2, 2}));
  MetaInfo meta = w.meta();
  EXPECT_EQ(meta.n_rows, 5u);
  ASSERT_TRUE(meta.weights);
  EXPECT_EQ(meta.weights->size(), 5u);
  ASSERT_NE(meta.groups, nullptr);
  // The offsets are running sums of the sizes: 0, 2, and 2 + 3 = 5.
  EXPECT_EQ(meta.groups->offsets, (std::vector<std::uint64_t>{0, 2, 5}));
  EXPECT_TRUE(meta.check_layout());
}

TEST(DMatrixSetters, CategoryCodes) {
  // Column 1 holds 2.5 in row 2 and column 2 holds 2^32 in row 0: column 1 is reported.
  const std::vector<float> values{0, -0.0f, 4294967296.0f, 1, 3, 7, 2, 2.5f, 1};
  const std::vector<std::uint8_t> all{1, 1, 1};
  DMatrix d = DMatrix::from_dense_vec(values, 3, 3).value();
  EXPECT_EQ(error_of(DMatrix(d).with_feature_types(all)),
            "invalid categorical feature: feature 1 contains invalid category value 2.5");
  EXPECT_EQ(error_of(DMatrix(d).with_feature_types(std::vector<std::uint8_t>{0, 0, 1})),
            "invalid categorical feature: feature 2 contains invalid category value 4294967300");
  // With only column 0 categorical, its codes 0, 1, 2 pass, and the other columns are not checked
  // as codes.
  EXPECT_TRUE(DMatrix(d).with_feature_types(std::vector<std::uint8_t>{1, 0, 0}));

  // The same cells as CSR; missing cells are skipped, negatives refused.
  DMatrix s = DMatrix::from_csr({0, 2, 3}, {1, 0, 0}, {3, 4, -1}, 2).value();
  // Row 0 holds column 1 = 3 and column 0 = 4, and row 1 holds column 0 = -1.
  EXPECT_EQ(error_of(DMatrix(s).with_feature_types(std::vector<std::uint8_t>{1, 1})),
            "invalid categorical feature: feature 0 contains invalid category value -1");
  // Column 1 holds only 3. Column 0's -1 is not checked because that column stays numeric.
  EXPECT_TRUE(DMatrix(s).with_feature_types(std::vector<std::uint8_t>{0, 1}));

  DMatrix nan_cells = dense({kNaN, 1, 2, kNaN}, 2, 2);
  // NaN cells are missing, so they pass as category codes.
  EXPECT_EQ(std::move(nan_cells).with_feature_types(std::vector<std::uint8_t>{1, 1}).value().column_kinds(),
            (std::vector<std::uint8_t>{1, 1}));
}

// Categorical columns are kept as an ascending list, so a wide matrix
// carries nothing per column; the byte per column is built only on request.
TEST(DMatrixSetters, CategoricalColumnsAreAList) {
  DMatrix d = dense({0, 1, 2, 3, 4, 5}, 2, 3);
  // Unsorted and repeated ids are accepted, and the kept list is sorted with the repeat removed.
  DMatrix typed = DMatrix(d).with_categorical(std::vector<std::uint64_t>{2, 0, 2}).value();
  EXPECT_EQ(std::vector<std::uint32_t>(typed.categorical_columns().begin(), typed.categorical_columns().end()),
            (std::vector<std::uint32_t>{0, 2}));
  // column_kinds builds one byte per column from the list, equal to the bytes given to
  // with_feature_types.
  EXPECT_EQ(typed.column_kinds(), (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(typed.column_kinds(), DMatrix(d).with_feature_types(std::vector<std::uint8_t>{1, 0, 1})->column_kinds());
  EXPECT_TRUE(typed.is_categorical(0) && !typed.is_categorical(1) && typed.is_categorical(2));
  // A column past the matrix reads as not categorical rather than as an error.
  EXPECT_FALSE(typed.is_categorical(3));
  // An empty list clears the categorical columns.
  EXPECT_TRUE(DMatrix(typed).with_categorical({}).value().categorical_columns().empty());

  struct Refusal {
    std::vector<std::uint64_t> columns;
    const char* message;
  };
  // Out-of-range ids are refused with the column count, and 2^63 is printed in full.
  const Refusal refusals[] = {
      {{1, 7, 5}, "invalid feature_types: categorical column 7 is out of range for 3 columns"},
      {{3}, "invalid feature_types: categorical column 3 is out of range for 3 columns"},
      {{std::uint64_t{1} << 63},
       "invalid feature_types: categorical column 9223372036854775808 is out of range for 3 columns"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(error_of(DMatrix(d).with_categorical(r.columns)), r.message);
  // Values in listed columns are still checked as category codes.
  EXPECT_EQ(error_of(dense({0, 1.5f}, 1, 2).with_categorical(std::vector<std::uint64_t>{1})),
            "invalid categorical feature: feature 1 contains invalid category value 1.5");

  // The widest matrix: its last column categorical, nothing else kept.
  DMatrix wide = DMatrix::from_csr({0, 1}, {4294967295u}, {7}, std::uint64_t{1} << 32).value();
  // 2^32 columns with one stored cell in the last column, id 2^32 - 1, which is made categorical.
  wide = std::move(wide).with_categorical(std::vector<std::uint64_t>{4294967295u}).value();
  EXPECT_EQ(wide.categorical_columns().size(), 1u);
  EXPECT_TRUE(wide.is_categorical(4294967295u));
  // 2^32 itself is past the last column, so it is not categorical.
  EXPECT_FALSE(wide.is_categorical(std::uint64_t{1} << 32));
  // Selecting row 0 twice keeps the categorical list.
  EXPECT_TRUE(wide.select_rows(std::vector<std::uint64_t>{0, 0}).value().is_categorical(4294967295u));
}

}  // namespace
}  // namespace kelvara::data
