// The serial histogram kernels: every listed row adds its value into the cells
// of its bins, each cell receiving its rows in row-list order, whichever of the
// index's layouts is walked.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "data/bin_index.hpp"
#include "error/invariant.hpp"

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

// Whether rows[i] == rows[0] + i for every i (and the list is non-empty).
inline bool consecutive(std::span<const std::uint32_t> rows) {
  if (rows.empty()) return false;
  // Equal span and count of distinct ascending steps: checked element by element.
  const std::uint32_t first = rows[0];
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i] != first + i) return false;
  }
  return true;
}

// The dense feature-major copy of an index, when it has one.
inline const data::BinIds* dense_columns(const data::GHistIndex& index) {
  if (!index.columns) return nullptr;
  const auto* dense = std::get_if<data::DenseColumnBins>(&*index.columns);
  return dense ? &dense->bins : nullptr;
}

namespace detail {

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

template <class Cell, class Value, class Id>
void feature_major_range(std::span<const Id> copy, std::uint64_t n_rows, std::uint64_t n_features,
                         std::uint64_t start, std::uint64_t n, std::span<const Value> values, std::span<Cell> hist) {
  using accumulate_columns::column;
  const std::uint64_t full = n_features / 4 * 4;
  const Value* v = values.data() + start;
  for (std::uint64_t f = 0; f < full; f += 4) {
    const Id* c0 = column(copy, f, n_rows, start, start + n).data();
    const Id* c1 = column(copy, f + 1, n_rows, start, start + n).data();
    const Id* c2 = column(copy, f + 2, n_rows, start, start + n).data();
    const Id* c3 = column(copy, f + 3, n_rows, start, start + n).data();
    for (std::uint64_t j = 0; j < n; ++j) {
      add_to(hist[c0[j]], v[j]);
      add_to(hist[c1[j]], v[j]);
      add_to(hist[c2[j]], v[j]);
      add_to(hist[c3[j]], v[j]);
    }
  }
  const std::uint64_t rest = n_features - full;
  if (rest == 0) return;
  const Id* cols[3] = {};
  for (std::uint64_t k = 0; k < rest; ++k) cols[k] = column(copy, full + k, n_rows, start, start + n).data();
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = 0; k < rest; ++k) add_to(hist[cols[k][j]], v[j]);
  }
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

}  // namespace detail

// Adds each listed row's value into the cells of the row's bins, without
// clearing the histogram. `add_to(Cell&, const Value&)` is the cell's addition.
template <class Cell, class Value>
void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const Value> values,
                std::span<Cell> hist) {
  if (hist.size() != index.cuts.total_bins()) {
    error::broken_invariant("histogram length must equal the binned index's bin count");
  }
  for (const std::uint32_t r : rows) {
    if (r >= values.size() || r >= index.n_rows) error::broken_invariant("row id beyond the gradients or the index");
  }
  const data::BinIds* columns = dense_columns(index);
  if (columns != nullptr && consecutive(rows)) {
    detail::visit_ids(*columns, [&](auto copy) {
      detail::feature_major_range(copy, index.n_rows, index.n_features, rows[0], rows.size(), values, hist);
    });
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
