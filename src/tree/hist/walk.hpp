// Reference: Ke et al. 2017 (LightGBM), Algorithm 1: a histogram accumulated row by row;
// one-byte per-feature bins row after row as XGBoost's hist compresses its bin matrix.
// The serial histogram kernels: every listed row adds its value into the cells
// of its bins, each cell receiving its rows in row-list order, whichever of the
// index's layouts is walked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "data/ghist_index.hpp"
#include "error/invariant.hpp"
#include "pool/pool.hpp"

namespace kelvara::tree::hist::walk {

// Rows of one chunk of the dense-row walk.
inline constexpr std::size_t kRowChunk = 1024;
// A feature block's cells stay within this many bytes, so they stay in cache.
inline constexpr std::size_t kBlockBytes = 65536;
// How far ahead in the row list the row-wise walks prefetch.
inline constexpr std::size_t kPrefetchAhead = 8;

// Half-open feature ranges [first, second).
using FeatureBlock = std::pair<std::uint32_t, std::uint32_t>;

// Consecutive features grouped so that a block spans at most `budget` bins; a
// single wider feature forms a block of its own. Zero features give [0, 0).
std::vector<FeatureBlock> feature_blocks(std::span<const std::uint32_t> offsets, std::uint64_t n_features,
                                         std::uint64_t budget);

namespace accumulate_columns {
// Column k of a feature-major copy over rows [begin, end).
template <class T>
std::span<const T> column(std::span<const T> copy, std::uint64_t k, std::uint64_t n_rows, std::uint64_t begin,
                          std::uint64_t end) {
  return copy.subspan(k * n_rows + begin, end - begin);
}
}  // namespace accumulate_columns

// Lists from this long are scanned (consecutive runs, bounds) in parallel pieces.
inline constexpr std::size_t kParallelScan = std::size_t{1} << 18;
inline constexpr std::size_t kScanPiece = std::size_t{1} << 15;

namespace detail {
// Whether rows[i] == first + i over [b, e); no exit inside the loop, so it runs
// at full speed over long runs.
inline bool run_piece(const std::uint32_t* rows, std::size_t b, std::size_t e, std::uint32_t first) {
  std::uint32_t d0 = 0, d1 = 0;
  std::size_t i = b;
  for (; i + 2 <= e; i += 2) {
    d0 |= rows[i] ^ (first + static_cast<std::uint32_t>(i));
    d1 |= rows[i + 1] ^ (first + static_cast<std::uint32_t>(i + 1));
  }
  if (i < e) d0 |= rows[i] ^ (first + static_cast<std::uint32_t>(i));
  return (d0 | d1) == 0;
}

inline std::uint32_t max_piece(const std::uint32_t* rows, std::size_t b, std::size_t e) {
  std::uint32_t m0 = 0, m1 = 0;
  std::size_t i = b;
  for (; i + 2 <= e; i += 2) {
    m0 = std::max(m0, rows[i]);
    m1 = std::max(m1, rows[i + 1]);
  }
  if (i < e) m0 = std::max(m0, rows[i]);
  return std::max(m0, m1);
}

// Pieces of a long list in parallel on a pool of several threads, else one pass.
template <class T, class Piece>
std::vector<T> scan_pieces(std::size_t n, Piece&& piece) {
  if (n < kParallelScan || pool::current_threads() < 2) return {piece(std::size_t{0}, n)};
  return pool::map_chunks<T>(n, kScanPiece, 0, piece);
}
}  // namespace detail

// Whether rows[i] == rows[0] + i for every i (and the list is non-empty).
inline bool consecutive(std::span<const std::uint32_t> rows) {
  if (rows.empty()) return false;
  const std::uint32_t first = rows[0];
  const std::size_t n = rows.size();
  // The last row settles the span, so first + i below cannot pass 32 bits.
  if (static_cast<std::uint64_t>(rows[n - 1]) - first != n - 1) return false;
  const auto pieces = detail::scan_pieces<char>(
      n, [&](std::size_t b, std::size_t e) { return static_cast<char>(detail::run_piece(rows.data(), b, e, first)); });
  return std::all_of(pieces.begin(), pieces.end(), [](char ok) { return ok != 0; });
}

// Row ids must be below the value count and the index's row count.
inline void check_rows(std::span<const std::uint32_t> rows, std::size_t n_values, std::uint64_t n_rows) {
  if (rows.empty()) return;
  const auto pieces = detail::scan_pieces<std::uint32_t>(
      rows.size(), [&](std::size_t b, std::size_t e) { return detail::max_piece(rows.data(), b, e); });
  const std::uint32_t m = *std::max_element(pieces.begin(), pieces.end());
  if (m >= n_values || m >= n_rows) error::broken_invariant("row id beyond the gradients or the index");
}

// Whether a list holds at least one row in kColumnDensity of the rows it spans
// (an ascending list spans first to last row, any other the index): then
// walking it column by column reads each cache line of a column for several
// rows, and beats reading the rows' ids row by row.
inline constexpr std::uint64_t kColumnDensity = 8;
inline bool dense_list(std::span<const std::uint32_t> rows, std::uint64_t n_rows) {
  if (rows.empty()) return false;
  const std::uint64_t span = rows.back() >= rows.front() ? std::uint64_t{rows.back()} - rows.front() + 1 : n_rows;
  return rows.size() * kColumnDensity >= span;
}

// The dense feature-major copy of an index, when it has one: the wide
// layout's global ids, or the compact layout's bytes, each counted from its
// feature's first bin.
struct DenseColumns {
  const data::BinIds* wide = nullptr;
  std::span<const std::uint8_t> bytes;
  const std::uint32_t* first_bin = nullptr;  // bytes: the cut offsets

  explicit operator bool() const { return wide != nullptr || first_bin != nullptr; }
};

inline DenseColumns dense_columns(const data::GHistIndex& index) {
  if (index.is_compact()) {
    if (index.compact_columns.empty()) return {};
    return {nullptr, std::span<const std::uint8_t>(index.compact_columns.data(), index.compact_columns.size()),
            index.cuts.cut_ptrs.data()};
  }
  if (!index.columns) return {};
  const auto* dense = std::get_if<data::DenseColumnBins>(&*index.columns);
  return dense ? DenseColumns{&dense->bins, {}, nullptr} : DenseColumns{};
}

// A dense feature-major copy as the column walks read it: element f * n_rows
// + r is row r's bin for feature f, a global id, or for bytes (Id = uint8_t)
// one counted from first_bin[f].
template <class Id>
struct ColumnCopy {
  std::span<const Id> ids;
  const std::uint32_t* first_bin = nullptr;
  // Bytes: the cells handed to a walk start at this global bin (a task's own
  // stretch of cells rather than the whole histogram).
  std::uint32_t cells_from = 0;

  static constexpr bool kBytes = std::is_same_v<Id, std::uint8_t>;
  // Feature f's first cell, which its elements add (zero for global ids).
  std::uint32_t base(std::uint64_t f) const {
    if constexpr (kBytes) {
      return first_bin[f] - cells_from;
    } else {
      return 0;
    }
  }
};

namespace detail {

// Always inlined: GCC counts a prefetch as no effect, so a call to a function
// holding only prefetches may be dropped as dead code (the compact row walk
// lost all of its prefetches so).
[[gnu::always_inline]] inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// A consecutive run of rows, or a list of rows, as the column walks read them.
struct RowRun {
  std::uint64_t start = 0;
  std::size_t n = 0;
  std::uint64_t operator[](std::size_t j) const { return start + j; }
  std::size_t size() const { return n; }
};
struct RowList {
  const std::uint32_t* rows = nullptr;
  std::size_t n = 0;
  std::uint64_t operator[](std::size_t j) const { return rows[j]; }
  std::size_t size() const { return n; }
};

// Columns per pass: each pass reads the rows' values once, and eight columns'
// cells (32 KiB at 256 bins of 16 bytes) still stay in cache.
inline constexpr std::size_t kPassColumns = 8;

// One pass over the rows for W columns of a dense feature-major copy: each row
// adds its value to the cell of its id in each column. The cells are indexed by
// global bin; a byte column's cells start at its feature's first bin
// (`bases`). The ids are not checked here: the index only holds ids its
// construction checked against the bin count, each found among its own
// feature's bins, and a test in this loop would cost a fifth of its time.
template <std::size_t W, class Cell, class Value, class Id, class Rows>
void column_pass(const Id* const (&columns)[kPassColumns], const std::uint32_t (&bases)[kPassColumns], const Rows rows,
                 const Value* values, Cell* cells) {
  // Locals, so the pointers stay in registers across the cell stores.
  const Id* cols[W];
  for (std::size_t k = 0; k < W; ++k) cols[k] = columns[k];
  if constexpr (std::is_same_v<Id, std::uint8_t>) {
    // Each column's cells from its feature's first bin: a byte indexes them.
    // At most four columns a pass, so the column and cell pointers stay in
    // registers; a cell still takes its rows in order.
    constexpr std::size_t H = W > 4 ? 4 : W;
    for (std::size_t h = 0; h < W; h += H) {
      Cell* at[H];
      const Id* c[H];
      for (std::size_t k = 0; k < H; ++k) {
        at[k] = cells + bases[h + k];
        c[k] = cols[h + k];
      }
      for (std::size_t j = 0; j < rows.size(); ++j) {
        const std::uint64_t r = rows[j];
        const Value v = values[r];
        [&]<std::size_t... K>(std::index_sequence<K...>) {
          (add_to(at[K][c[K][r]], v), ...);
        }(std::make_index_sequence<H>{});
      }
    }
    return;
  }
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::uint64_t r = rows[j];
    // A copy: a cell store of the value's own type would otherwise reload it.
    const Value v = values[r];
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (add_to(cells[cols[K][r]], v), ...);
    }(std::make_index_sequence<W>{});
  }
}

// Features [fb, fe) of a dense feature-major copy over `rows`: eight columns per
// pass, then four, then the last one to three together. `cells` is indexed by
// global bin and must cover the features' bins.
template <class Cell, class Value, class Id, class Rows>
void column_passes(const ColumnCopy<Id>& copy, std::uint64_t n_rows, std::uint64_t fb, std::uint64_t fe,
                   const Rows& rows, const Value* values, Cell* cells) {
  const Id* cols[kPassColumns] = {};
  std::uint32_t bases[kPassColumns] = {};
  const auto take = [&](std::uint64_t f, std::uint64_t width) {
    for (std::uint64_t k = 0; k < width; ++k) {
      cols[k] = accumulate_columns::column(copy.ids, f + k, n_rows, 0, n_rows).data();
      bases[k] = copy.base(f + k);
    }
  };
  std::uint64_t f = fb;
  for (; f + kPassColumns <= fe; f += kPassColumns) {
    take(f, kPassColumns);
    column_pass<kPassColumns>(cols, bases, rows, values, cells);
  }
  if (f + 4 <= fe) {
    take(f, 4);
    column_pass<4>(cols, bases, rows, values, cells);
    f += 4;
  }
  const std::uint64_t rest = fe - f;
  take(f, rest);
  if (rest == 3) column_pass<3>(cols, bases, rows, values, cells);
  if (rest == 2) column_pass<2>(cols, bases, rows, values, cells);
  if (rest == 1) column_pass<1>(cols, bases, rows, values, cells);
}

// The same over a row list that is either one consecutive run (`run`, read as
// its first row and length) or any list.
template <class Cell, class Value, class Id>
void column_passes(const ColumnCopy<Id>& copy, std::uint64_t n_rows, std::uint64_t fb, std::uint64_t fe,
                   std::span<const std::uint32_t> rows, bool run, const Value* values, Cell* cells) {
  if (run) {
    column_passes(copy, n_rows, fb, fe, RowRun{rows[0], rows.size()}, values, cells);
  } else {
    column_passes(copy, n_rows, fb, fe, RowList{rows.data(), rows.size()}, values, cells);
  }
}

// Every feature over rows [start, start + n).
template <class Cell, class Value, class Id>
void feature_major_range(const ColumnCopy<Id>& copy, std::uint64_t n_rows, std::uint64_t n_features,
                         std::uint64_t start, std::uint64_t n, std::span<const Value> values, std::span<Cell> hist) {
  column_passes(copy, n_rows, 0, n_features, RowRun{start, static_cast<std::size_t>(n)}, values.data(), hist.data());
}

template <class Cell, class Value, class Id>
void sparse_rows(std::span<const Id> ids, std::span<const std::uint64_t> row_ptr, std::span<const std::uint32_t> rows,
                 std::span<const Value> values, std::span<Cell> hist) {
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) {
      const std::uint32_t ahead = rows[i + kPrefetchAhead];
      const std::uint64_t b = row_ptr[ahead], e = row_ptr[ahead + 1];
      for (std::uint64_t at = b; at < e; at += 64 / sizeof(Id)) prefetch(ids.data() + at);
      prefetch(values.data() + ahead);
    }
    const std::uint32_t r = rows[i];
    const Value& v = values[r];
    const Id* id = ids.data() + row_ptr[r];
    const std::uint64_t len = row_ptr[r + 1] - row_ptr[r];
    std::uint64_t k = 0;
    for (; k + 4 <= len; k += 4) {
      add_to(hist[id[k]], v);
      add_to(hist[id[k + 1]], v);
      add_to(hist[id[k + 2]], v);
      add_to(hist[id[k + 3]], v);
    }
    for (; k < len; ++k) add_to(hist[id[k]], v);
  }
}

// Rows [row_begin, row_end) of the list add to features [fb, fe) of dense rows.
template <class Cell, class Value, class Id>
void dense_rows_block(std::span<const Id> ids, std::uint64_t n_features, std::span<const std::uint32_t> rows,
                      std::size_t row_begin, std::size_t row_end, std::uint32_t fb, std::uint32_t fe,
                      std::span<const Value> values, std::span<Cell> hist) {
  const std::uint64_t width = fe - fb;
  const bool short_row = n_features * sizeof(Id) <= 64;
  for (std::size_t i = row_begin; i < row_end; ++i) {
    if (i + kPrefetchAhead < row_end) {
      const std::uint32_t ahead = rows[i + kPrefetchAhead];
      const Id* row = ids.data() + static_cast<std::uint64_t>(ahead) * n_features;
      if (short_row) {
        prefetch(row);
        prefetch(row + n_features - 1);
      } else {
        for (std::uint64_t at = 0; at < n_features; at += 64 / sizeof(Id)) prefetch(row + at);
      }
      prefetch(values.data() + ahead);
    }
    const std::uint32_t r = rows[i];
    const Value& v = values[r];
    const Id* id = ids.data() + static_cast<std::uint64_t>(r) * n_features + fb;
    std::uint64_t k = 0;
    for (; k + 4 <= width; k += 4) {
      add_to(hist[id[k]], v);
      add_to(hist[id[k + 1]], v);
      add_to(hist[id[k + 2]], v);
      add_to(hist[id[k + 3]], v);
    }
    for (; k < width; ++k) add_to(hist[id[k]], v);
  }
}

template <class Cell, class Value, class Id>
void dense_rows(std::span<const Id> ids, const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const Value> values, std::span<Cell> hist) {
  const auto blocks = feature_blocks(index.cuts.cut_ptrs, index.n_features, kBlockBytes / sizeof(Cell));
  if (blocks.size() == 1) {
    dense_rows_block(ids, index.n_features, rows, 0, rows.size(), 0, static_cast<std::uint32_t>(index.n_features),
                     values, hist);
    return;
  }
  for (std::size_t c = 0; c < rows.size(); c += kRowChunk) {
    const std::size_t ce = std::min(rows.size(), c + kRowChunk);
    for (const auto& [fb, fe] : blocks) dense_rows_block(ids, index.n_features, rows, c, ce, fb, fe, values, hist);
  }
}

template <class F>
decltype(auto) visit_ids(const data::BinIds& b, F&& f) {
  if (const auto* u16 = b.u16()) return f(std::span<const std::uint16_t>(u16->data(), u16->size()));
  const auto* u32 = b.u32();
  return f(std::span<const std::uint32_t>(u32->data(), u32->size()));
}

// Calls f with the copy as a ColumnCopy of its element type; it must exist.
template <class F>
decltype(auto) visit_columns(const DenseColumns& c, F&& f) {
  if (c.wide == nullptr) {
    if (c.first_bin == nullptr) error::broken_invariant("a column walk without a dense feature-major copy");
    return f(ColumnCopy<std::uint8_t>{c.bytes, c.first_bin});
  }
  return visit_ids(*c.wide, [&](auto ids) {
    using Id = typename decltype(ids)::value_type;
    return f(ColumnCopy<Id>{ids, nullptr});
  });
}

}  // namespace detail

// Compact index (one byte per cell, row-major; data/ghist_index.hpp). A row's
// bins lie in one or two cache lines, so a scattered row list costs a line per
// row, not a line per row and feature as columns would.
// A compact index as the kernels read it.
struct ByteRows {
  const std::uint8_t* bins = nullptr;
  std::uint64_t n_features = 0;
  const std::uint32_t* first_bin = nullptr;  // the cut offsets: feature f's first global bin

  static ByteRows of(const data::GHistIndex& index) {
    return {index.compact.data(), index.n_features, index.cuts.cut_ptrs.data()};
  }
  const std::uint8_t* row(std::uint64_t r) const { return bins + r * n_features; }
};

namespace detail {

// How far ahead a compact row walk fetches: a row's few dozen cell adds take
// less time than a memory access, so eight rows would arrive late.
inline constexpr std::size_t kBytePrefetchAhead = 24;

// Fetches the bins and the value of the row `ahead`: its first and last byte
// (one or two lines for up to 64 features), else one address per line.
// Always inlined, as prefetch() is.
template <class Value>
[[gnu::always_inline]] inline void prefetch_row(const ByteRows& b, std::uint64_t ahead, const Value* values) {
  const std::uint8_t* row = b.row(ahead);
  if (b.n_features <= 64) {
    prefetch(row);
    prefetch(row + b.n_features - 1);
  } else {
    for (std::uint64_t at = 0; at < b.n_features; at += 64) prefetch(row + at);
  }
  prefetch(values + ahead);
}

// Positions [i0, i1) of `rows` add their values into the cells of features
// [fb, fe); `hist` is indexed by global bin. A list (not a run) prefetches the
// rows a few positions ahead, as a deep node's rows lie far apart.
template <class Cell, class Value, class Rows>
void byte_rows_block(const ByteRows& b, const Rows& rows, std::size_t i0, std::size_t i1, std::uint64_t fb,
                     std::uint64_t fe, const Value* values, Cell* hist) {
  constexpr bool list = std::is_same_v<Rows, RowList>;
  const std::uint32_t* first = b.first_bin;
  for (std::size_t i = i0; i < i1; ++i) {
    if constexpr (list) {
      if (i + kBytePrefetchAhead < i1) prefetch_row(b, rows[i + kBytePrefetchAhead], values);
    }
    const std::uint64_t r = rows[i];
    // A copy: a cell store of the value's own type would otherwise reload it.
    const Value v = values[r];
    const std::uint8_t* bins = b.row(r);
    std::uint64_t f = fb;
    for (; f + 4 <= fe; f += 4) {
      add_to(hist[first[f] + bins[f]], v);
      add_to(hist[first[f + 1] + bins[f + 1]], v);
      add_to(hist[first[f + 2] + bins[f + 2]], v);
      add_to(hist[first[f + 3] + bins[f + 3]], v);
    }
    for (; f < fe; ++f) add_to(hist[first[f] + bins[f]], v);
  }
}

// Features [fb, fe) of every listed row. The features are cut into blocks whose
// cells span at most kBlockBytes, and the rows into chunks of kRowChunk that
// visit the blocks in turn, so the touched cells stay in cache; each cell
// still takes its rows in list order.
template <class Cell, class Value, class Rows>
void byte_rows(const ByteRows& b, const Rows& rows, std::uint64_t fb, std::uint64_t fe, const Value* values,
               Cell* hist) {
  const std::uint64_t budget = kBlockBytes / sizeof(Cell);
  if (b.first_bin[fe] - b.first_bin[fb] <= budget) {
    byte_rows_block(b, rows, 0, rows.size(), fb, fe, values, hist);
    return;
  }
  const auto blocks = feature_blocks(std::span<const std::uint32_t>(b.first_bin + fb, fe - fb + 1), fe - fb, budget);
  for (std::size_t c = 0; c < rows.size(); c += kRowChunk) {
    const std::size_t ce = std::min(rows.size(), c + kRowChunk);
    for (const auto& [bb, be] : blocks) byte_rows_block(b, rows, c, ce, fb + bb, fb + be, values, hist);
  }
}

// Every feature over a run or a list of rows (`run`: rows[i] == rows[0] + i).
template <class Cell, class Value>
void byte_rows(const ByteRows& b, std::span<const std::uint32_t> rows, bool run, std::uint64_t fb, std::uint64_t fe,
               const Value* values, Cell* hist) {
  if (rows.empty()) return;
  if (run) {
    byte_rows(b, RowRun{rows[0], rows.size()}, fb, fe, values, hist);
  } else {
    byte_rows(b, RowList{rows.data(), rows.size()}, fb, fe, values, hist);
  }
}

}  // namespace detail

// Adds each listed row's value into the cells of the row's bins, without
// clearing the histogram. `add_to(Cell&, const Value&)` is the cell's addition.
template <class Cell, class Value>
void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const Value> values,
                std::span<Cell> hist) {
  if (hist.size() != index.cuts.total_bins()) {
    error::broken_invariant("histogram length must equal the binned index's bin count");
  }
  check_rows(rows, values.size(), index.n_rows);
  const DenseColumns columns = dense_columns(index);
  if (columns && consecutive(rows)) {
    detail::visit_columns(columns, [&](const auto& copy) {
      detail::feature_major_range(copy, index.n_rows, index.n_features, rows[0], rows.size(), values, hist);
    });
    return;
  }
  if (columns && dense_list(rows, index.n_rows)) {
    // Each cell still takes its rows in list order.
    detail::visit_columns(columns, [&](const auto& copy) {
      detail::column_passes(copy, index.n_rows, 0, index.n_features, detail::RowList{rows.data(), rows.size()},
                            values.data(), hist.data());
    });
    return;
  }
  if (index.is_compact()) {
    // A sparse list: a row's bytes share a line, where the columns would cost
    // a line per row and feature.
    detail::byte_rows(ByteRows::of(index), rows, consecutive(rows), 0, index.n_features, values.data(), hist.data());
    return;
  }
  detail::visit_ids(index.index, [&](auto ids) {
    if (!index.dense) {
      detail::sparse_rows(ids, index.row_ptr, rows, values, hist);
    } else {
      detail::dense_rows(ids, index, rows, values, hist);
    }
  });
}

}  // namespace kelvara::tree::hist::walk
