// The immutable data matrix: dense row-major or compressed-sparse-row float
// features with the meta vectors that losses, metrics and the trainer read.
// Setters consume the matrix and return it changed (or drop it and fail), so a
// matrix that exists has passed every check of the fields it holds.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "data/buffer.hpp"
#include "data/meta.hpp"
#include "error/error.hpp"

namespace kelvara::data {

// Feature kinds, one byte per column.
inline constexpr std::uint8_t kNumeric = 0;
inline constexpr std::uint8_t kCategorical = 1;

// Column ids are 32-bit (in sparse storage, the bin index and trees), so no
// matrix has more columns than they can number.
inline constexpr std::uint64_t kMaxColumns = std::uint64_t{1} << 32;
// Refuses a column count above `kMaxColumns` as invalid data naming `n_cols`.
Status check_column_count(std::uint64_t n_cols);

struct DenseStorage {
  // n_rows x n_cols, row-major. Sized without a fill, so a copy's pages are
  // first touched by its parallel writers.
  OverwriteVector<float> values;
};

struct CsrStorage {
  std::vector<std::uint64_t> indptr;   // n_rows + 1 offsets, first 0, last values.size()
  std::vector<std::uint32_t> indices;  // column per stored value, no column twice in a row
  std::vector<float> values;           // finite
};

using Storage = std::variant<DenseStorage, CsrStorage>;

// Compressed columns of the non-missing cells; rows ascend within a column.
struct CscMatrix {
  std::vector<std::uint64_t> col_ptr;
  std::vector<std::uint32_t> row_ids;
  std::vector<float> values;
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;
};

// Checks dense values for construction with `missing` as the marker. On
// success returns whether the parallel scan ran (large input, >= 2 threads).
Result<bool> check_dense(std::span<const float> values, std::uint64_t n_rows, std::uint64_t n_cols, float missing);

// A cell is missing when it equals the marker, or is NaN under the NaN marker.
inline bool is_missing(float value, float missing) {
  return value == missing || (std::isnan(missing) && std::isnan(value));
}

class DMatrix {
 public:
  // Unchecked: all features numeric, NaN marker, one target, no meta vectors.
  DMatrix(std::uint64_t n_rows, std::uint64_t n_cols, Storage storage);

  // Takes the buffer as the storage without copying; NaN cells are missing.
  static Result<DMatrix> from_dense_vec(OverwriteVector<float> values, std::uint64_t n_rows, std::uint64_t n_cols);
  // The same over a copy of the values.
  static Result<DMatrix> from_dense_vec(std::span<const float> values, std::uint64_t n_rows, std::uint64_t n_cols);
  // Copies the values unchanged; cells equal to `missing` are missing.
  static Result<DMatrix> from_dense_with_missing(std::span<const float> values, std::uint64_t n_rows,
                                                 std::uint64_t n_cols, float missing);
  // n_rows = indptr.size() - 1; absent cells are missing.
  static Result<DMatrix> from_csr(std::vector<std::uint64_t> indptr, std::vector<std::uint32_t> indices,
                                  std::vector<float> values, std::uint64_t n_cols);
  // CSR arrays in the signed 64-bit form NumPy and SciPy hand over, copied;
  // negative offsets or column ids and ids beyond 32 bits are refused.
  static Result<DMatrix> from_csr_i64(std::span<const std::int64_t> indptr, std::span<const std::int64_t> indices,
                                      std::span<const float> values, std::uint64_t n_cols);

  // The value of a present cell; nothing when out of range, absent or missing.
  std::optional<float> get(std::uint64_t row, std::uint64_t feature) const;
  // The given rows in order (repeats allowed), with their meta vectors but no
  // query groups.
  Result<DMatrix> select_rows(std::span<const std::uint64_t> rows) const;
  // Needs fewer than 2^32 rows (row ids are 32-bit).
  CscMatrix to_csc() const;

  Result<DMatrix> with_weights(std::span<const float> weights) &&;
  Result<DMatrix> with_base_margin(std::span<const float> margins) &&;
  Result<DMatrix> with_group_sizes(std::span<const std::uint64_t> sizes) &&;
  Result<DMatrix> with_label_bounds(std::span<const float> lower, std::span<const float> upper) &&;
  Result<DMatrix> with_label_matrix(std::span<const float> labels, std::uint64_t n_targets) &&;
  // One kind byte per column.
  Result<DMatrix> with_feature_types(std::span<const std::uint8_t> types) &&;
  // The listed columns categorical, every other numeric; a column beyond the
  // matrix is refused, the first in list order, and repeats count once.
  Result<DMatrix> with_categorical(std::span<const std::uint64_t> columns) &&;
  Result<DMatrix> with_group_weights(std::span<const float> group_weights) &&;
  Result<DMatrix> with_feature_weights(std::span<const float> weights) &&;

  std::uint64_t n_rows() const { return n_rows_; }
  std::uint64_t n_cols() const { return n_cols_; }
  float missing() const { return missing_; }
  const Storage& storage() const { return storage_; }
  // The cells of a dense matrix, row-major, for an owner that refills a batch
  // of fixed shape between predictions (a sampler); it keeps every cell
  // finite or NaN. Empty for sparse storage.
  std::span<float> dense_values_mut() {
    auto* dense = std::get_if<DenseStorage>(&storage_);
    return dense ? std::span<float>(dense->values) : std::span<float>();
  }
  bool is_dense() const { return std::holds_alternative<DenseStorage>(storage_); }
  // The categorical columns in ascending order; empty while every column is
  // numeric. Kept as a list, so that a wide matrix carries nothing per column.
  std::span<const std::uint32_t> categorical_columns() const { return categorical_; }
  bool is_categorical(std::uint64_t feature) const;
  // One kind byte per column, built on each call for the builders that index
  // kinds by column; empty while every column is numeric.
  std::vector<std::uint8_t> column_kinds() const;
  std::uint64_t n_targets() const { return n_targets_; }
  const std::optional<std::vector<float>>& labels() const { return labels_; }
  const std::optional<std::vector<float>>& label_lower_bound() const { return label_lower_; }
  const std::optional<std::vector<float>>& label_upper_bound() const { return label_upper_; }
  const std::optional<std::vector<float>>& weights() const { return weights_; }
  const std::optional<std::vector<float>>& base_margin() const { return base_margin_; }
  const std::optional<GroupInfo>& groups() const { return groups_; }
  const std::optional<std::vector<float>>& feature_weights() const { return feature_weights_; }

  // The view losses and metrics read; borrows from this matrix.
  MetaInfo meta() const;

 private:
  Storage storage_;
  std::uint64_t n_rows_;
  std::uint64_t n_cols_;
  float missing_;
  std::vector<std::uint32_t> categorical_;  // ascending; empty: all numeric
  std::uint64_t n_targets_ = 1;
  std::optional<std::vector<float>> labels_;
  // Both present or both absent.
  std::optional<std::vector<float>> label_lower_;
  std::optional<std::vector<float>> label_upper_;
  std::optional<std::vector<float>> weights_;
  std::optional<std::vector<float>> base_margin_;
  std::optional<GroupInfo> groups_;
  std::optional<std::vector<float>> feature_weights_;
};

}  // namespace kelvara::data
