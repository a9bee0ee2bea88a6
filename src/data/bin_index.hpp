// The data matrix quantised against its histogram cuts: every non-missing
// cell's global bin id, row after row, in 16 bits whenever the total bin count
// allows, with a feature-major copy for full or at least half-full matrices.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <variant>
#include <vector>

#include "data/buffer.hpp"
#include "data/matrix_view.hpp"
#include "data/quantile.hpp"

namespace kelvara::data {

// Totals up to this many bins get 16-bit ids.
inline constexpr std::uint64_t kMaxU16Bins = 65536;
// A 16-bit sparse feature-major copy needs 0xFFFF free as the absent marker.
inline constexpr std::uint64_t kMaxU16SparseBins = 0xFFFE;

struct BinIds {
  std::variant<OverwriteVector<std::uint16_t>, OverwriteVector<std::uint32_t>> ids;

  bool is_u16() const { return ids.index() == 0; }
  std::size_t size() const {
    return std::visit([](const auto& v) { return v.size(); }, ids);
  }
  std::uint32_t operator[](std::size_t i) const {
    return std::visit([i](const auto& v) { return static_cast<std::uint32_t>(v[i]); }, ids);
  }
  const OverwriteVector<std::uint16_t>* u16() const { return std::get_if<0>(&ids); }
  const OverwriteVector<std::uint32_t>* u32() const { return std::get_if<1>(&ids); }

  friend bool operator==(const BinIds&, const BinIds&) = default;
};

// Feature-major ids: element f * n_rows + r is row r's id for feature f.
struct DenseColumnBins {
  BinIds bins;
};
// As dense, with all ones (0xFFFF or 0xFFFFFFFF) where a row has no value.
struct SparseColumnBins {
  BinIds bins;
};
using ColumnBins = std::variant<DenseColumnBins, SparseColumnBins>;

// The ids of one chunk of rows.
struct BinnedRows {
  BinIds bins;
  std::vector<std::uint64_t> row_ends;  // ids up to and including each row, from the chunk start
  std::uint32_t largest_bin = 0;
  bool dense = true;
};

// One feature's stretch of the padded search arrays.
struct FeatureSearch {
  std::uint32_t begin = 0;
  std::uint32_t n_bins = 0;
  std::uint64_t cuts_at = 0;
  std::uint64_t cuts_len = 0;
  std::uint64_t blocks_at = 0;
  std::uint64_t blocks_len = 0;
  bool categorical = false;
};

// Numeric cuts padded to blocks of 16 with +inf, and the last cut of each block,
// so a value's bin takes a fixed number of 16-wide comparisons.
struct BinSearch {
  std::vector<float> padded_cuts;
  std::vector<float> block_last;
  std::vector<FeatureSearch> features;
  const HistCuts* cuts = nullptr;

  static BinSearch build(const HistCuts& cuts);
  // Equals cuts->bin_of(feature, x) for finite x.
  std::uint32_t bin(std::uint64_t feature, float x) const;
};

struct GHistIndex {
  BinIds index;
  std::vector<std::uint64_t> row_ptr;
  std::optional<ColumnBins> columns;
  HistCuts cuts;
  std::uint64_t n_rows = 0;
  std::uint64_t n_features = 0;
  bool dense = false;

  // The cuts must come from a matrix with the same columns.
  static GHistIndex from_dmatrix(const DMatrix& m, HistCuts cuts);
  static GHistIndex from_view(const MatrixView& m, HistCuts cuts);
};

// The row chunks binned in parallel on a pool of `threads`: one chunk when the
// pool is single-threaded or the matrix small, else chunks of max(1024,
// ceil(rows / threads)) rows.
std::vector<std::pair<std::uint64_t, std::uint64_t>> row_chunks(std::uint64_t n_rows, std::uint64_t n_features,
                                                                 std::uint64_t threads);

// Bins rows [first, end) with 16-bit or 32-bit ids.
BinnedRows bin_rows(const MatrixView& m, const BinSearch& search, std::uint64_t first, std::uint64_t end, bool u16);

// Fills the feature-major elements of features [first_feature, first_feature +
// width) from row-wise ids; `out` is that stretch, pre-filled with all ones. The
// first id of a row for a feature wins.
template <class T>
void transpose_sparse(std::span<const T> ids, std::span<const std::uint64_t> row_ptr,
                      std::span<const std::uint32_t> bin_feature, std::uint64_t n_rows, std::span<T> out,
                      std::uint64_t first_feature, std::uint64_t width);

}  // namespace kelvara::data
