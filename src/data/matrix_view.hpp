// The borrowed parts of a data matrix that quantisation reads: storage, the
// missing-value marker, feature kinds and row weights.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>

namespace kelvara::data {

class DMatrix;

struct DenseRows {
  std::span<const float> values;  // n_rows x n_cols, row-major
};

struct CsrRows {
  std::span<const std::uint64_t> indptr;   // n_rows + 1 offsets
  std::span<const std::uint32_t> indices;  // column id per stored value
  std::span<const float> values;
};

struct MatrixView {
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;
  std::variant<DenseRows, CsrRows> storage;
  float missing = std::numeric_limits<float>::quiet_NaN();
  std::span<const std::uint32_t> categorical_columns;  // ascending
  std::optional<std::span<const float>> weights;

  // A cell equal to the marker is missing; with the NaN marker, every NaN is.
  bool is_missing(float v) const { return std::isnan(missing) ? std::isnan(v) : v == missing; }
  bool categorical(std::uint64_t feature) const {
    return feature <= std::numeric_limits<std::uint32_t>::max() &&
           std::ranges::binary_search(categorical_columns, static_cast<std::uint32_t>(feature));
  }

  // Borrows from the matrix, which must outlive the view.
  static MatrixView of(const DMatrix& m);
};

}  // namespace kelvara::data
