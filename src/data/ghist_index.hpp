// The data matrix quantised against its histogram cuts, in one of two layouts.
//
// Wide: every non-missing cell's global bin id, row after row, in 16 bits
// whenever the total bin count allows, with a feature-major copy for full or
// at least half-full matrices.
//
// Compact (as the one-byte bin matrices of XGBoost's hist and LightGBM's dense
// 8-bit bins): a matrix without missing cells whose features have at most 256
// bins each keeps one byte per cell, the cell's bin counted from its feature's
// first global bin, row after row, in place of the wide row-wise ids and their
// row offsets; its dense feature-major copy, for the walks over runs and dense
// lists and for partitions, holds the same bytes column after column, in place
// of the wide copy's global ids:
//
//   cut_ptrs         0     256   512   520
//   compact          [r0: 17 3 5 | r1: 200 0 7 | r2: ...]   row r, feature f at r * n_features + f
//   compact_columns  [f0: 17 200 ... | f1: 3 0 ... | f2: 5 7 ...]   feature f, row r at f * n_rows + r
//   global id        cut_ptrs[f] + byte                     (r1, f1: 256 + 0)
//
// Half the bytes of the wide row-wise ids, no row offsets; a row's bins share
// one cache line while a sparse list of rows is walked; the columns take half
// the bytes of 16-bit global ids, and a column walk reads half as many.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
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

// Which layout an index is built in: always wide, or compact where the
// matrix allows it (wide otherwise).
enum class IndexLayout : std::uint8_t { Wide, Compact };

// Features of at most this many bins fit the compact layout's bytes.
inline constexpr std::uint32_t kMaxCompactBins = 256;

struct GHistIndex {
  // Wide layout: global ids row after row with their row offsets, and the
  // optional feature-major copy (all three empty in the compact layout).
  BinIds index;
  std::vector<std::uint64_t> row_ptr;
  std::optional<ColumnBins> columns;
  // Compact layout: n_rows x n_features bins, row-major, each counted from its
  // feature's first global bin, and the same bins feature-major (feature f,
  // row r at f * n_rows + r). Both empty in the wide layout.
  OverwriteVector<std::uint8_t> compact;
  OverwriteVector<std::uint8_t> compact_columns;
  HistCuts cuts;
  std::uint64_t n_rows = 0;
  std::uint64_t n_features = 0;
  bool dense = false;
  // Wide layout: every row's ids strictly ascend (CSR input may list a row's
  // columns in any order), so a row's id for a feature can be found by
  // bisection rather than by a scan of the whole row.
  bool ascending_rows = false;

  bool is_compact() const { return n_rows != 0 && n_features != 0 && !compact.empty(); }

  // The cuts must come from a matrix with the same columns.
  static GHistIndex from_dmatrix(const DMatrix& m, HistCuts cuts, IndexLayout layout = IndexLayout::Wide);
  static GHistIndex from_view(const MatrixView& m, HistCuts cuts, IndexLayout layout = IndexLayout::Wide);
};

// The row chunks binned in parallel on a pool of `threads`: one chunk when the
// pool is single-threaded or the matrix small, else chunks of max(1024,
// ceil(rows / threads)) rows.
std::vector<std::pair<std::uint64_t, std::uint64_t>> row_chunks(std::uint64_t n_rows, std::uint64_t n_features,
                                                                std::uint64_t threads);

// Bins rows [first, end) with 16-bit or 32-bit ids.
BinnedRows bin_rows(const MatrixView& m, const BinSearch& search, std::uint64_t first, std::uint64_t end, bool u16);

// Bins rows [first, end) of dense storage into `out` ((end - first) x n_cols
// bytes, each counted from its feature's first bin); false as soon as a cell
// is missing. Every feature must have between 1 and 256 bins.
bool bin_rows_compact(const MatrixView& m, const BinSearch& search, std::uint64_t first, std::uint64_t end,
                      std::uint8_t* out);

// Fills the feature-major elements of features [first_feature, first_feature +
// width) from row-wise ids; `out` is that stretch, pre-filled with all ones. The
// first id of a row for a feature wins.
template <class T>
void transpose_sparse(std::span<const T> ids, std::span<const std::uint64_t> row_ptr,
                      std::span<const std::uint32_t> bin_feature, std::uint64_t n_rows, std::span<T> out,
                      std::uint64_t first_feature, std::uint64_t width);

}  // namespace kelvara::data
