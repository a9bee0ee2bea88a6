/*
 * Validates dense or CSR input and wraps it in the `Storage` variant, then answers queries against
 * either layout by dispatching on the variant. Every factory runs all its checks before it
 * constructs, so the unchecked constructor only ever receives validated arrays. In the copying
 * factories, an exception from allocation becomes an out-of-memory result in the catch handler.
 * `select_rows` copies chosen rows into a new matrix together with the meta vectors. `to_csc` and
 * `meta` derive read-only forms from the current storage and fields.
 */
#include "data/dmatrix.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "data/csr_scan.hpp"
#include "data/dense_scan.hpp"
#include "error/alloc.hpp"

namespace kelvara::data {
namespace {

// The default missing marker, given to every matrix by the constructor; dense cells holding NaN
// count as missing unless a factory sets another marker.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Above this many distinct column ids per stored value, duplicate detection
// sorts each row instead of stamping a table indexed by column id, so memory
// stays proportional to the input whatever `n_cols` claims.
constexpr std::uint64_t kStampSlack = 65536;

// Copies a block of `width` consecutive elements per listed row, in list order, so repeated rows
// repeat. For example, width 3 and rows {2, 0} copy elements 6..8 and then 0..2.
template <class T, class A>
std::vector<T, A> gather(const std::vector<T, A>& source, std::span<const std::uint64_t> rows, std::size_t width) {
  std::vector<T, A> out;
  out.reserve(rows.size() * width);
  for (std::uint64_t r : rows) {
    const auto begin = source.begin() + static_cast<std::ptrdiff_t>(r * width);
    out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(width));
  }
  return out;
}

}  // namespace

// Exactly 2^32 columns is accepted, because the highest column id, 2^32 - 1, still fits 32 bits.
Status check_column_count(std::uint64_t n_cols) {
  if (n_cols <= kMaxColumns) return {};
  return fail(error::invalid_data(
      "data", fmt::format("`n_cols` must be <= {} (column ids are 32-bit), got {}", kMaxColumns, n_cols)));
}

// Performs no checks; every other field keeps its in-class default (no categorical columns, one
// target, no meta vectors).
DMatrix::DMatrix(std::uint64_t n_rows, std::uint64_t n_cols, Storage storage)
    : storage_(std::move(storage)), n_rows_(n_rows), n_cols_(n_cols), missing_(kNaN) {}

// The buffer becomes the storage as it stands, so this overload has nothing to copy and no
// allocation to catch.
Result<DMatrix> DMatrix::from_dense_vec(OverwriteVector<float> values, std::uint64_t n_rows, std::uint64_t n_cols) {
  KV_CHECK(check_dense(values, n_rows, n_cols, kNaN));
  return DMatrix(n_rows, n_cols, DenseStorage{std::move(values)});
}

// The flag returned by the check tells the copy whether the input was large enough to be scanned
// in parallel, and it passes that choice on.
Result<DMatrix> DMatrix::from_dense_vec(std::span<const float> values, std::uint64_t n_rows, std::uint64_t n_cols) try {
  const bool parallel = KV_TRY(check_dense(values, n_rows, n_cols, kNaN));
  return DMatrix(n_rows, n_cols, DenseStorage{copy_values<OverwriteVector<float>>(values, parallel)});
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<DMatrix> DMatrix::from_dense_with_missing(std::span<const float> values, std::uint64_t n_rows,
                                                 std::uint64_t n_cols, float missing) try {
  const bool parallel = KV_TRY(check_dense(values, n_rows, n_cols, missing));
  DMatrix m(n_rows, n_cols, DenseStorage{copy_values<OverwriteVector<float>>(values, parallel)});
  // The marker is set after construction because the constructor always starts with the NaN
  // marker.
  m.missing_ = missing;
  return m;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

// The checks run cheapest first: shapes and offsets, then the scans over all stored values. The
// duplicate scan runs last because it needs the largest column id found by the earlier scan.
Result<DMatrix> DMatrix::from_csr(std::vector<std::uint64_t> indptr, std::vector<std::uint32_t> indices,
                                  std::vector<float> values, std::uint64_t n_cols) try {
  if (indptr.empty()) return fail(error::EmptyDataset{"`indptr` is empty; it holds one offset per row and one more"});
  if (indptr.size() == 1) return fail(error::EmptyDataset{"`indptr` holds a single offset, so no rows"});
  if (n_cols == 0) return fail(error::EmptyDataset{"`n_cols` is 0"});
  KV_CHECK(check_column_count(n_cols));
  const std::uint64_t nnz = values.size();
  if (indices.size() != nnz) return fail(error::DimensionMismatch{"csr indices/values length", indices.size(), nnz});
  if (indptr.front() != 0) return fail(error::invalid_data("csr indptr", "the first offset must be 0"));
  // Checking each offset against `nnz` inside the loop keeps every later `indptr[r]..indptr[r+1]`
  // range inside `indices` and `values`. For example, {0, 2, 2, 5} with 5 values gives 3 rows, the
  // middle one empty.
  for (std::size_t i = 1; i < indptr.size(); ++i) {
    if (indptr[i] < indptr[i - 1] || indptr[i] > nnz) {
      return fail(error::invalid_data("csr indptr", "offsets must be monotonic and within the values array"));
    }
  }
  // Monotonic offsets could still stop short of the end; this rejects stored values that no row
  // covers.
  if (indptr.back() != nnz) return fail(error::DimensionMismatch{"csr indptr terminal", nnz, indptr.back()});
  // A single flag, chosen from the stored-value count, is shared by all three scans below.
  const bool parallel = use_parallel_scan(nnz);
  const std::uint32_t max_id = csr_max_column(indices, parallel);
  // With no stored values there is no column id to compare against `n_cols`.
  if (!indices.empty() && max_id >= n_cols) {
    return fail(
        error::invalid_data("csr indices", fmt::format("column {} is not below `n_cols` ({})", max_id, n_cols)));
  }
  if (!csr_values_finite(values, parallel)) {
    return fail(error::invalid_data("csr values", "stored feature values must be finite"));
  }
  // The scan is given the id range (`max_id`) and a size bound of nnz + 65536. With 100 stored
  // values, the bound is 65,636.
  if (const auto repeat = csr_first_repeat(indptr, indices, max_id, indices.size() + kStampSlack, parallel)) {
    return fail(
        error::invalid_data("csr indices", fmt::format("duplicate column {} in row {}", repeat->column, repeat->row)));
  }
  // An `indptr` of size 2 or more has already been enforced above, so this gives at least one row.
  const std::uint64_t n_rows = indptr.size() - 1;
  return DMatrix(n_rows, n_cols, CsrStorage{std::move(indptr), std::move(indices), std::move(values)});
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

bool DMatrix::is_categorical(std::uint64_t feature) const {
  // The range test runs before the cast: without it, feature 2^32 + 3 would become 3 and could
  // match a categorical column. The binary search relies on `categorical_` staying in ascending
  // order.
  return feature < n_cols_ && std::ranges::binary_search(categorical_, static_cast<std::uint32_t>(feature));
}

std::vector<std::uint8_t> DMatrix::column_kinds() const {
  std::vector<std::uint8_t> kinds;
  if (categorical_.empty()) return kinds;
  // Every id in `categorical_` is below `n_cols_`, as `with_categorical` enforces, so the indexed
  // writes stay in range.
  kinds.assign(n_cols_, kNumeric);
  for (const std::uint32_t j : categorical_) kinds[j] = kCategorical;
  return kinds;
}

std::optional<float> DMatrix::get(std::uint64_t row, std::uint64_t feature) const {
  if (row >= n_rows_ || feature >= n_cols_) return std::nullopt;
  float value = 0.0f;
  if (const auto* dense = std::get_if<DenseStorage>(&storage_)) {
    value = dense->values[row * n_cols_ + feature];
  } else {
    // A CSR row is searched linearly over its stored entries. A column that is not stored returns
    // nothing, just like a missing cell.
    const auto& csr = std::get<CsrStorage>(storage_);
    std::uint64_t k = csr.indptr[row];
    while (k < csr.indptr[row + 1] && csr.indices[k] != feature) ++k;
    if (k == csr.indptr[row + 1]) return std::nullopt;
    value = csr.values[k];
  }
  // The marker test applies to both layouts, so a dense cell equal to a custom marker also reads
  // as absent.
  if (is_missing(value, missing_)) return std::nullopt;
  return value;
}

Result<DMatrix> DMatrix::select_rows(std::span<const std::uint64_t> rows) const try {
  // Bounds are checked before emptiness, so an out-of-range index is reported even when it is the
  // only one.
  for (std::uint64_t r : rows) {
    if (r >= n_rows_) {
      return fail(
          error::invalid_parameter("rows", fmt::format("row index {} is out of bounds for {} rows", r, n_rows_)));
    }
  }
  if (rows.empty()) return fail(error::EmptyDataset{"`rows` selects no rows"});
  std::optional<DMatrix> picked;
  if (const auto* dense = std::get_if<DenseStorage>(&storage_)) {
    // Guards rows × columns against wrapping before `gather` multiplies them.
    if (rows.size() > std::numeric_limits<std::uint64_t>::max() / n_cols_) {
      return fail(
          error::invalid_data("rows", fmt::format("{} rows of {} columns exceed 2^64 values", rows.size(), n_cols_)));
    }
    OverwriteVector<float> values = gather(dense->values, rows, n_cols_);
    // The copy carries the NaN marker, so cells missing under another marker become NaN.
    if (!std::isnan(missing_)) std::replace(values.begin(), values.end(), missing_, kNaN);
    picked.emplace(rows.size(), n_cols_, DenseStorage{std::move(values)});
  } else {
    const auto& csr = std::get<CsrStorage>(storage_);
    // A fresh CSR is built with only the selected rows' non-missing entries, and each row's end
    // offset is pushed after its entries. `from_csr` then re-validates the result, so this branch
    // can also fail.
    std::vector<std::uint64_t> indptr{0};
    indptr.reserve(rows.size() + 1);
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    for (std::uint64_t r : rows) {
      for (std::uint64_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
        if (is_missing(csr.values[k], missing_)) continue;
        indices.push_back(csr.indices[k]);
        values.push_back(csr.values[k]);
      }
      indptr.push_back(values.size());
    }
    // `from_csr` gives every result the NaN marker; the entries it needs to treat as missing were
    // already dropped.
    picked.emplace(KV_TRY(from_csr(std::move(indptr), std::move(indices), std::move(values), n_cols_)));
  }
  DMatrix& out = *picked;
  out.categorical_ = categorical_;
  out.feature_weights_ = feature_weights_;
  out.n_targets_ = n_targets_;
  // Labels are `n_targets_` wide per row; label bounds, weights and margins are one value per row,
  // except the margin width worked out below.
  if (labels_) out.labels_ = gather(*labels_, rows, n_targets_);
  if (label_lower_) {
    out.label_lower_ = gather(*label_lower_, rows, 1);
    out.label_upper_ = gather(*label_upper_, rows, 1);
  }
  if (weights_) out.weights_ = gather(*weights_, rows, 1);
  // The margin length is a multiple of the row count (the setter enforces this), so the division
  // gives margins per row. For example, 12 margins over 4 rows give a width of 3.
  if (base_margin_) out.base_margin_ = gather(*base_margin_, rows, base_margin_->size() / n_rows_);
  // `out` is a reference into `picked`, so it must be moved explicitly to build the result.
  return std::move(out);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

CscMatrix DMatrix::to_csc() const {
  CscMatrix csc;
  csc.n_rows = n_rows_;
  csc.n_cols = n_cols_;
  // Counting sort: the first pass counts cells per column into `col_ptr[c + 1]`, the prefix sum
  // turns counts into column starts, and the second pass places cells.
  csc.col_ptr.assign(n_cols_ + 1, 0);
  // Visits the non-missing cells row by row, in storage order within a row.
  auto for_each_cell = [&](auto&& fn) {
    if (const auto* dense = std::get_if<DenseStorage>(&storage_)) {
      for (std::uint64_t r = 0; r < n_rows_; ++r) {
        const float* row = dense->values.data() + r * n_cols_;
        for (std::uint64_t c = 0; c < n_cols_; ++c) {
          if (!is_missing(row[c], missing_)) fn(r, c, row[c]);
        }
      }
    } else {
      const auto& csr = std::get<CsrStorage>(storage_);
      for (std::uint64_t r = 0; r < n_rows_; ++r) {
        for (std::uint64_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
          if (!is_missing(csr.values[k], missing_)) fn(r, csr.indices[k], csr.values[k]);
        }
      }
    }
  };
  for_each_cell([&](std::uint64_t, std::uint64_t c, float) { ++csc.col_ptr[c + 1]; });
  // Counts {0, 2, 1, 3} become starts {0, 2, 3, 6}, and the last entry is the total cell count.
  for (std::uint64_t c = 0; c < n_cols_; ++c) csc.col_ptr[c + 1] += csc.col_ptr[c];
  csc.row_ids.resize(csc.col_ptr.back());
  csc.values.resize(csc.col_ptr.back());
  // One write cursor per column, starting at that column's first slot.
  std::vector<std::uint64_t> cursor(csc.col_ptr.begin(), csc.col_ptr.end() - 1);
  // Both passes visit cells in the same row order, so within each column the row ids come out
  // ascending.
  for_each_cell([&](std::uint64_t r, std::uint64_t c, float v) {
    const std::uint64_t at = cursor[c]++;
    // The row id is narrowed to 32 bits, which requires fewer than 2^32 rows.
    csc.row_ids[at] = static_cast<std::uint32_t>(r);
    csc.values[at] = v;
  });
  return csc;
}

// The view holds spans and a pointer into this matrix's fields, so it is valid only while the
// matrix lives and those fields are not replaced.
MetaInfo DMatrix::meta() const {
  MetaInfo view;
  view.n_rows = n_rows_;
  view.n_targets = n_targets_;
  if (labels_) view.labels = std::span<const float>(*labels_);
  if (weights_) view.weights = std::span<const float>(*weights_);
  if (label_lower_) view.label_bounds = LabelBounds{*label_lower_, *label_upper_};
  // A null pointer means no query groups were attached.
  view.groups = groups_ ? &*groups_ : nullptr;
  return view;
}

}  // namespace kelvara::data
