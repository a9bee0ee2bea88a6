/*
 * Maps every non-missing cell of a matrix to a global histogram bin id, using search tables that
 * `BinSearch::build` derives from the cuts: a blocked, vectorised count for numeric features and
 * the cuts' own lookup for categorical ones. `from_view` first tries a compact layout of one byte
 * per cell, which requires dense storage, no missing cell and at most `kMaxCompactBins` bins per
 * feature. Otherwise it bins rows into 16- or 32-bit ids with row offsets. Large inputs are binned
 * in parallel row chunks that write into one shared buffer at upper-bound offsets, then are closed
 * up in order. Feature-major copies are added when every row is full, or when at least half the
 * cells are present.
 */
#include "data/ghist_index.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "pool/pool.hpp"

namespace kelvara::data {

namespace {

// Whether a block of cells holds the missing marker (a branch-free scan, so
// that it vectorises; NaN markers compare by isnan).
bool has_missing(const float* block, std::uint64_t cells, bool nan_marker, float missing) {
  // Accumulates an OR instead of returning early, so the loop has no data-dependent exit.
  bool any = false;
  if (nan_marker) {
    for (std::uint64_t i = 0; i < cells; ++i) any |= std::isnan(block[i]);
  } else {
    for (std::uint64_t i = 0; i < cells; ++i) any |= block[i] == missing;
  }
  return any;
}

// Parallel work starts at rows × columns ≥ `kParallelCells`; chunks hold at least `kMinChunkRows`
// rows; the missing-value scan covers `kRowBlock` rows at a time.
constexpr std::uint64_t kParallelCells = 65536;
constexpr std::uint64_t kMinChunkRows = 1024;
constexpr std::uint64_t kRowBlock = 64;
constexpr std::uint64_t kFeatureChunk = 8;
// `kSparseRowBlock` is the row block for the sparse column build, and `kLanes` is the 16-float
// group that `count_le16` compares at once.
constexpr std::uint64_t kSparseRowBlock = 4096;
constexpr std::uint64_t kLanes = 16;

typedef float f32x4 __attribute__((vector_size(16)));
typedef std::int32_t i32x4 __attribute__((vector_size(16)));

// Overflow-aware test for rows × cols ≥ 65536; zero columns is never large, and a product that
// would wrap counts as large.
bool large(std::uint64_t rows, std::uint64_t cols) {
  return cols != 0 && (rows > std::numeric_limits<std::uint64_t>::max() / cols || rows * cols >= kParallelCells);
}

// Rounds up to a multiple, so round_up(17, 16) = 32 and round_up(0, 16) = 0.
std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

inline f32x4 load4(const float* p) {
  f32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many of the 16 floats at p are <= x.
inline std::uint32_t count_le16(const float* p, float x) {
  // Each vector compare gives -1 in true lanes and 0 in false ones, so summing four compares and
  // then four lanes gives minus the count. For example, 5 floats ≤ x give -5, which negates to 5.
  // A NaN x matches nothing.
  const f32x4 xv = {x, x, x, x};
  const i32x4 m = (load4(p) <= xv) + (load4(p + 4) <= xv) + (load4(p + 8) <= xv) + (load4(p + 12) <= xv);
  return static_cast<std::uint32_t>(-(m[0] + m[1] + m[2] + m[3]));
}

// Two-level count, assuming each feature's cuts ascend. Counting block-last cuts ≤ x finds the
// 16-cut block where x falls, then one `count_le16` counts inside that block. For cuts {1, 2, 3}
// padded with infinity, x = 2.5 gives b = 0 and k = 2. For x = 10, b = 1, `at` reaches `cuts_len`
// 16, and k becomes `n_bins`.
inline std::uint32_t numeric_bin(const float* blocks, std::uint64_t blocks_len, const float* cuts,
                                 std::uint64_t cuts_len, std::uint32_t begin, std::uint32_t n_bins, float x) {
  std::uint64_t b = 0;
  for (std::uint64_t i = 0; i < blocks_len; i += kLanes) b += count_le16(blocks + i, x);
  const std::uint64_t at = kLanes * b;
  const std::uint64_t k = at < cuts_len ? at + count_le16(cuts + at, x) : n_bins;
  // The clamp keeps the result inside the feature's own bins, so values past the last cut land in
  // its last bin.
  return begin + static_cast<std::uint32_t>(std::min<std::uint64_t>(k, n_bins - 1));
}

// Throws `std::logic_error`, for inputs that are inconsistent with the cuts rather than bad user
// data.
[[noreturn]] void fault(const std::string& message) { throw std::logic_error(message); }

// Where the ids of a row would start if no cell were missing: an upper bound of
// its real start, so chunks can write into one shared buffer and close the gaps.
std::uint64_t id_bound(const MatrixView& m, std::uint64_t row) {
  // Dense rows reserve every cell (row 3 of 10 columns starts at 30); CSR rows reserve their
  // stored entries.
  if (std::holds_alternative<DenseRows>(m.storage)) return row * m.n_cols;
  return std::get<CsrRows>(m.storage).indptr[row];
}

struct ChunkBins {
  std::vector<std::uint64_t> row_ends;
  std::uint32_t largest_bin = 0;
  bool dense = true;
  // `dense` stays true only if every row has exactly `n_cols` ids.
  bool ascending = true;  // every row's ids strictly ascend
  std::uint64_t count = 0;
};

// Bins rows [first, end) into ids, which has room for id_bound(end) - id_bound(first) ids.
template <class T>
ChunkBins bin_rows_into(const MatrixView& m, const BinSearch& s, std::uint64_t first, std::uint64_t end, T* ids) {
  // `pos` counts ids written relative to `ids`, so `row_ends` are chunk-local offsets.
  const std::uint64_t nf = m.n_cols;
  std::vector<std::uint64_t> row_ends;
  row_ends.reserve(end - first);
  std::uint32_t largest_bin = 0;
  bool dense = true;
  bool ascending = true;  // dense rows come in feature order; a CSR row may not
  std::uint64_t pos = 0;
  const auto bin = [&](std::uint64_t f, float x) {
    const FeatureSearch& fs = s.features[f];
    if (fs.categorical) return s.cuts->bin_of(f, x);
    return numeric_bin(s.block_last.data() + fs.blocks_at, fs.blocks_len, s.padded_cuts.data() + fs.cuts_at,
                       fs.cuts_len, fs.begin, fs.n_bins, x);
  };
  if (const auto* storage = std::get_if<DenseRows>(&m.storage)) {
    const bool nan_marker = std::isnan(m.missing);
    for (std::uint64_t r0 = first; r0 < end; r0 += kRowBlock) {
      const std::uint64_t r1 = std::min(end, r0 + kRowBlock);
      const float* block = storage->values.data() + r0 * nf;
      const std::uint64_t cells = (r1 - r0) * nf;
      const bool any_missing = has_missing(block, cells, nan_marker, m.missing);
      // A block with no missing cell fills every slot in order, so it can be binned column by
      // column.
      if (!any_missing) {
        // Feature by feature: each feature's search arrays stay hot for the block.
        T* out = ids + pos;
        for (std::uint64_t f = 0; f < nf; ++f) {
          const FeatureSearch& fs = s.features[f];
          if (fs.categorical) {
            for (std::uint64_t r = 0; r < r1 - r0; ++r) {
              const std::uint32_t id = s.cuts->bin_of(f, block[r * nf + f]);
              out[r * nf + f] = static_cast<T>(id);
              largest_bin = std::max(largest_bin, id);
            }
            continue;
          }
          const float* blocks = s.block_last.data() + fs.blocks_at;
          const float* cuts = s.padded_cuts.data() + fs.cuts_at;
          for (std::uint64_t r = 0; r < r1 - r0; ++r) {
            const std::uint32_t id =
                numeric_bin(blocks, fs.blocks_len, cuts, fs.cuts_len, fs.begin, fs.n_bins, block[r * nf + f]);
            out[r * nf + f] = static_cast<T>(id);
            largest_bin = std::max(largest_bin, id);
          }
        }
        for (std::uint64_t r = r0; r < r1; ++r) {
          pos += nf;
          row_ends.push_back(pos);
        }
        continue;
      }
      for (std::uint64_t r = r0; r < r1; ++r) {
        const float* row = block + (r - r0) * nf;
        const std::uint64_t row_start = pos;
        for (std::uint64_t f = 0; f < nf; ++f) {
          if (m.is_missing(row[f])) continue;
          const std::uint32_t id = bin(f, row[f]);
          ids[pos++] = static_cast<T>(id);
          largest_bin = std::max(largest_bin, id);
        }
        // A dense row that lost a missing cell is shorter than `nf`, so the chunk is not dense.
        if (pos - row_start != nf) dense = false;
        row_ends.push_back(pos);
      }
    }
  } else {
    const auto& csr = std::get<CsrRows>(m.storage);
    for (std::uint64_t r = first; r < end; ++r) {
      const std::uint64_t row_start = pos;
      for (std::uint64_t i = csr.indptr[r]; i < csr.indptr[r + 1]; ++i) {
        const float v = csr.values[i];
        if (m.is_missing(v)) continue;
        const std::uint32_t c = csr.indices[i];
        // A CSR row counts as dense only if its stored columns run 0, 1, 2, … with none missing,
        // matching the dense layout.
        if (c != pos - row_start) dense = false;
        const std::uint32_t id = bin(c, v);
        // Compares with the previous id of the same row only; the first id of a row is never
        // compared.
        if (pos != row_start && id <= ids[pos - 1]) ascending = false;
        ids[pos++] = static_cast<T>(id);
        largest_bin = std::max(largest_bin, id);
      }
      if (pos - row_start != nf) dense = false;
      row_ends.push_back(pos);
    }
  }
  return ChunkBins{.row_ends = std::move(row_ends),
                   .largest_bin = largest_bin,
                   .dense = dense,
                   .ascending = ascending,
                   .count = pos};
}

template <class T>
BinnedRows bin_rows_as(const MatrixView& m, const BinSearch& s, std::uint64_t first, std::uint64_t end) {
  // Sized to the upper bound, then trimmed to the ids actually written.
  OverwriteVector<T> ids(id_bound(m, end) - id_bound(m, first));
  ChunkBins c = bin_rows_into<T>(m, s, first, end, ids.data());
  ids.resize(c.count);
  return BinnedRows{.bins = BinIds{std::move(ids)},
                    .row_ends = std::move(c.row_ends),
                    .largest_bin = c.largest_bin,
                    .dense = c.dense};
}

// Bins every row into one buffer, chunk by chunk in parallel, closes the gaps
// left by missing cells in chunk order and fills the row offsets.
template <class T>
void bin_all_rows(const MatrixView& m, const BinSearch& search, std::uint64_t total_bins, GHistIndex& g) {
  // Each chunk writes at its own upper-bound offset, and its count never exceeds the gap to the
  // next chunk's bound, so concurrent chunks never overlap.
  const auto ranges = row_chunks(m.n_rows, m.n_cols, pool::current_threads());
  OverwriteVector<T> ids(id_bound(m, m.n_rows));
  std::vector<ChunkBins> chunks(ranges.size());
  const auto one = [&](std::size_t k) {
    chunks[k] =
        bin_rows_into<T>(m, search, ranges[k].first, ranges[k].second, ids.data() + id_bound(m, ranges[k].first));
  };
  if (ranges.size() == 1) {
    one(0);
  } else {
    tbb::parallel_for(std::size_t{0}, ranges.size(), one);
  }
  std::uint64_t n_ids = 0;
  g.row_ptr.reserve(m.n_rows + 1);
  g.row_ptr.push_back(0);
  g.dense = true;
  g.ascending_rows = true;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const ChunkBins& c = chunks[k];
    // An id at or above the total bin count means the cuts and the search disagree, which is
    // treated as an internal fault.
    if (c.largest_bin >= total_bins) {
      fault(fmt::format("binned index {} is outside the {} histogram bins", c.largest_bin, total_bins));
    }
    const std::uint64_t at = id_bound(m, ranges[k].first);
    // Chunks are closed up in order. Each destination starts at or before its source, and
    // everything before it has already moved, so no unmoved id is overwritten. For example, with
    // 10 columns, chunk 0 rows 0..1000 may hold 9500 ids; chunk 1, written at 10000, then moves to
    // 9500.
    if (at != n_ids) std::memmove(ids.data() + n_ids, ids.data() + at, c.count * sizeof(T));
    // Chunk-local row ends are shifted by the ids that come before the chunk, to give global
    // `row_ptr` entries.
    for (std::uint64_t e : c.row_ends) g.row_ptr.push_back(n_ids + e);
    n_ids += c.count;
    g.dense = g.dense && c.dense;
    g.ascending_rows = g.ascending_rows && c.ascending;
  }
  ids.resize(n_ids);
  // Memory is returned only when more than half of the capacity is unused, which avoids a
  // reallocation for a small trim.
  if (ids.capacity() / 2 > n_ids) ids.shrink_to_fit();
  g.index.ids = std::move(ids);
}

// Whether every feature's bins fit the compact layout's bytes.
bool fits_compact(const HistCuts& cuts) {
  // A feature with zero bins, or with more bins than one byte can number, rules out the compact
  // layout; so does having no features.
  for (std::uint64_t f = 0; f < cuts.n_features; ++f) {
    const std::uint32_t n = cuts.n_bins(f);
    if (n == 0 || n > kMaxCompactBins) return false;
  }
  return cuts.n_features != 0;
}

// Bins every row in one byte per cell, chunk by chunk in parallel; false (and
// `g` untouched) when a cell is missing.
bool bin_all_compact(const MatrixView& m, const BinSearch& search, GHistIndex& g) {
  const auto ranges = row_chunks(m.n_rows, m.n_cols, pool::current_threads());
  OverwriteVector<std::uint8_t> bins(m.n_rows * m.n_cols);
  // Flags are `char` rather than `vector<bool>`, because `vector<bool>` packs bits and parallel
  // writers would share bytes.
  std::vector<char> ok(ranges.size(), 0);
  const auto one = [&](std::size_t k) {
    ok[k] = bin_rows_compact(m, search, ranges[k].first, ranges[k].second, bins.data() + ranges[k].first * m.n_cols);
  };
  if (ranges.size() == 1) {
    one(0);
  } else {
    tbb::parallel_for(std::size_t{0}, ranges.size(), one);
  }
  // Any chunk that met a missing cell or sparse storage makes the whole attempt fail; the
  // partially filled bytes are dropped and `g` is not touched.
  if (!std::ranges::all_of(ok, [](char c) { return c != 0; })) return false;
  g.compact = std::move(bins);
  g.dense = true;
  return true;
}

// The feature-major copy of the compact bytes: over row blocks in parallel
// when large, each cell written once.
OverwriteVector<std::uint8_t> columns_of_bytes(const GHistIndex& g) {
  // Writes `out[f * rows + r]`, so each feature's bytes for all rows are contiguous.
  const std::uint64_t rows = g.n_rows, nf = g.n_features;
  OverwriteVector<std::uint8_t> out(rows * nf);
  constexpr std::uint64_t kRows = 16384;
  const auto block = [&](std::uint64_t r0, std::uint64_t r1) {
    for (std::uint64_t r = r0; r < r1; ++r) {
      const std::uint8_t* row = g.compact.data() + r * nf;
      for (std::uint64_t f = 0; f < nf; ++f) out[f * rows + r] = row[f];
    }
  };
  // Parallel over blocks of 16384 rows only when there are at least two blocks and two threads.
  const std::uint64_t blocks = pool::chunk_count(rows, kRows);
  if (blocks < 2 || pool::current_threads() < 2) {
    block(0, rows);
  } else {
    tbb::parallel_for(std::uint64_t{0}, blocks,
                      [&](std::uint64_t b) { block(b * kRows, std::min(rows, (b + 1) * kRows)); });
  }
  return out;
}

template <class T>
void sparse_columns(const OverwriteVector<T>& ids, const std::vector<std::uint64_t>& row_ptr, const HistCuts& cuts,
                    std::uint64_t n_rows, std::uint64_t nf, OverwriteVector<T>& out) {
  // Maps each global bin id to its feature through `cut_ptrs`, so an id alone tells which column
  // it belongs to.
  std::vector<std::uint32_t> bin_feature(cuts.total_bins());
  for (std::uint64_t f = 0; f < nf; ++f) {
    std::fill(bin_feature.begin() + cuts.cut_ptrs[f], bin_feature.begin() + cuts.cut_ptrs[f + 1],
              static_cast<std::uint32_t>(f));
  }
  // Tasks take blocks of rows instead of 8-feature chunks: each row's ids are
  // visited once rather than once per chunk, and every element still receives
  // the first id of its row for its feature.
  out.resize(nf * n_rows);
  const auto rows = [&](std::uint64_t r0, std::uint64_t r1) {
    // The maximum value of `T` marks a row with no id for that feature. Each task first resets its
    // own rows in every feature column.
    constexpr T absent = std::numeric_limits<T>::max();
    for (std::uint64_t f = 0; f < nf; ++f)
      std::fill(out.data() + f * n_rows + r0, out.data() + f * n_rows + r1, absent);
    for (std::uint64_t r = r0; r < r1; ++r) {
      for (std::uint64_t i = row_ptr[r]; i < row_ptr[r + 1]; ++i) {
        T& cell = out[bin_feature[ids[i]] * n_rows + r];
        // Only the first id of a row for a feature is kept; later ids for the same feature are
        // ignored.
        if (cell == absent) cell = ids[i];
      }
    }
  };
  // Parallel row blocks are used only when there is more than one 8-feature chunk, at least two
  // threads and a large matrix.
  if (pool::chunk_count(nf, kFeatureChunk) > 1 && pool::current_threads() >= 2 && large(n_rows, nf)) {
    pool::for_chunks(n_rows, kSparseRowBlock, 0, rows);
  } else {
    rows(0, n_rows);
  }
}

}  // namespace

BinSearch BinSearch::build(const HistCuts& cuts) {
  BinSearch s;
  s.cuts = &cuts;
  s.features.resize(cuts.n_features);
  for (std::uint64_t f = 0; f < cuts.n_features; ++f) {
    FeatureSearch& fs = s.features[f];
    fs.begin = cuts.cut_ptrs[f];
    fs.n_bins = cuts.n_bins(f);
    fs.categorical = cuts.categorical(f);
    // Categorical features are binned by the cuts' own lookup and take no space in the padded
    // arrays.
    if (fs.categorical) continue;
    const auto c = cuts.feature_cuts(f);
    const float inf = std::numeric_limits<float>::infinity();
    fs.cuts_at = s.padded_cuts.size();
    // Cuts are padded to a multiple of 16 with +infinity, and infinity never counts as ≤ a finite
    // x, so `count_le16` can always read 16 floats.
    fs.cuts_len = round_up(c.size(), kLanes);
    s.padded_cuts.insert(s.padded_cuts.end(), c.begin(), c.end());
    s.padded_cuts.resize(fs.cuts_at + fs.cuts_len, inf);
    // For example, 20 cuts give `cuts_len` 32 and two blocks, so `block_last` becomes {c15, c19}
    // padded to 16 with infinity. With no cuts, there are zero blocks and `c` is never indexed.
    const std::uint64_t n_blocks = round_up(c.size(), kLanes) / kLanes;
    fs.blocks_at = s.block_last.size();
    fs.blocks_len = round_up(n_blocks, kLanes);
    for (std::uint64_t b = 0; b < n_blocks; ++b) {
      s.block_last.push_back(c[std::min<std::uint64_t>(b * kLanes + kLanes - 1, c.size() - 1)]);
    }
    s.block_last.resize(fs.blocks_at + fs.blocks_len, inf);
  }
  return s;
}

std::uint32_t BinSearch::bin(std::uint64_t feature, float x) const {
  const FeatureSearch& fs = features[feature];
  if (fs.categorical) return cuts->bin_of(feature, x);
  // With zero bins, `numeric_bin` would clamp to `n_bins - 1` and wrap, so the feature's first id
  // is returned instead.
  if (fs.n_bins == 0) return fs.begin;
  return numeric_bin(block_last.data() + fs.blocks_at, fs.blocks_len, padded_cuts.data() + fs.cuts_at, fs.cuts_len,
                     fs.begin, fs.n_bins, x);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> row_chunks(std::uint64_t n_rows, std::uint64_t n_features,
                                                                std::uint64_t threads) {
  // A single range unless there are at least two threads and a large matrix.
  if (threads < 2 || !large(n_rows, n_features)) return {{0, n_rows}};
  // Chunk size is the ceiling of rows over threads, but at least 1024. For example, 3000 rows over
  // 8 threads gives 375, raised to 1024, so three chunks.
  const std::uint64_t c = std::max(kMinChunkRows, (n_rows + threads - 1) / threads);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t b = 0; b < n_rows; b += c) out.emplace_back(b, std::min(b + c, n_rows));
  return out;
}

bool bin_rows_compact(const MatrixView& m, const BinSearch& s, std::uint64_t first, std::uint64_t end,
                      std::uint8_t* out) {
  const auto* storage = std::get_if<DenseRows>(&m.storage);
  // Only dense storage can be compacted; CSR input returns false straight away.
  if (storage == nullptr) return false;
  const std::uint64_t nf = m.n_cols;
  const bool nan_marker = std::isnan(m.missing);
  for (std::uint64_t r0 = first; r0 < end; r0 += kRowBlock) {
    const std::uint64_t r1 = std::min(end, r0 + kRowBlock);
    const float* block = storage->values.data() + r0 * nf;
    const std::uint64_t cells = (r1 - r0) * nf;
    const bool any_missing = has_missing(block, cells, nan_marker, m.missing);
    // Stops at the first 64-row block with a missing cell; bytes already written for earlier
    // blocks are left for the caller to discard.
    if (any_missing) return false;
    // Feature by feature: each feature's search arrays stay hot for the block.
    std::uint8_t* dst = out + (r0 - first) * nf;
    for (std::uint64_t f = 0; f < nf; ++f) {
      const FeatureSearch& fs = s.features[f];
      if (fs.n_bins == 0 || fs.n_bins > kMaxCompactBins) fault("a feature's bins do not fit one byte");
      if (fs.categorical) {
        for (std::uint64_t r = 0; r < r1 - r0; ++r) {
          // Stores the id relative to the feature's first bin, so it fits a byte.
          dst[r * nf + f] = static_cast<std::uint8_t>(s.cuts->bin_of(f, block[r * nf + f]) - fs.begin);
        }
        continue;
      }
      const float* blocks = s.block_last.data() + fs.blocks_at;
      const float* cuts = s.padded_cuts.data() + fs.cuts_at;
      for (std::uint64_t r = 0; r < r1 - r0; ++r) {
        // Passes a `begin` of 0, so the numeric id is already relative to the feature.
        const std::uint32_t id = numeric_bin(blocks, fs.blocks_len, cuts, fs.cuts_len, 0, fs.n_bins, block[r * nf + f]);
        dst[r * nf + f] = static_cast<std::uint8_t>(id);
      }
    }
  }
  return true;
}

BinnedRows bin_rows(const MatrixView& m, const BinSearch& search, std::uint64_t first, std::uint64_t end, bool u16) {
  // `u16` selects 16-bit ids; otherwise they are 32-bit.
  return u16 ? bin_rows_as<std::uint16_t>(m, search, first, end) : bin_rows_as<std::uint32_t>(m, search, first, end);
}

template <class T>
void transpose_sparse(std::span<const T> ids, std::span<const std::uint64_t> row_ptr,
                      std::span<const std::uint32_t> bin_feature, std::uint64_t n_rows, std::span<T> out,
                      std::uint64_t first_feature, std::uint64_t width) {
  // Fills only features in [first_feature, first_feature + width) and never resets cells itself,
  // so `out` must already hold the maximum of `T` wherever no id has been written yet.
  constexpr T absent = std::numeric_limits<T>::max();
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    for (std::uint64_t i = row_ptr[r]; i < row_ptr[r + 1]; ++i) {
      const std::uint64_t f = bin_feature[ids[i]];
      if (f < first_feature || f - first_feature >= width) continue;
      T& cell = out[(f - first_feature) * n_rows + r];
      if (cell == absent) cell = ids[i];
    }
  }
}

// Explicit instantiations for the two id widths used by the row index.
template void transpose_sparse(std::span<const std::uint16_t>, std::span<const std::uint64_t>,
                               std::span<const std::uint32_t>, std::uint64_t, std::span<std::uint16_t>, std::uint64_t,
                               std::uint64_t);
template void transpose_sparse(std::span<const std::uint32_t>, std::span<const std::uint64_t>,
                               std::span<const std::uint32_t>, std::uint64_t, std::span<std::uint32_t>, std::uint64_t,
                               std::uint64_t);

GHistIndex GHistIndex::from_dmatrix(const DMatrix& m, HistCuts cuts, IndexLayout layout) {
  // Bins a `DMatrix` through its view.
  return from_view(MatrixView::of(m), std::move(cuts), layout);
}

GHistIndex GHistIndex::from_view(const MatrixView& m, HistCuts cuts, IndexLayout layout) {
  // The cuts must describe exactly the matrix's columns, with one more pointer than features.
  if (cuts.n_features != m.n_cols || cuts.cut_ptrs.size() != cuts.n_features + 1) {
    fault(fmt::format("histogram cuts for {} features cannot bin a matrix of {} columns", cuts.n_features, m.n_cols));
  }
  GHistIndex g;
  g.n_rows = m.n_rows;
  g.n_features = m.n_cols;
  const std::uint64_t total_bins = cuts.total_bins();
  // 16-bit ids are chosen whenever the total bin count fits `kMaxU16Bins`.
  const bool u16 = total_bins <= kMaxU16Bins;
  // `search` points at the local `cuts`, so `cuts` is moved into `g` only after the last use of
  // `search`.
  const BinSearch search = BinSearch::build(cuts);

  // Compact is only attempted, and falls back to row ids when `bin_all_compact` finds a missing
  // cell.
  if (layout == IndexLayout::Compact && m.n_rows != 0 && std::holds_alternative<DenseRows>(m.storage) &&
      fits_compact(cuts) && bin_all_compact(m, search, g)) {
    g.compact_columns = columns_of_bytes(g);
    g.cuts = std::move(cuts);
    return g;
  }
  if (u16) {
    bin_all_rows<std::uint16_t>(m, search, total_bins, g);
  } else {
    bin_all_rows<std::uint32_t>(m, search, total_bins, g);
  }
  const std::uint64_t n_ids = g.index.size();

  const auto cells = m.n_rows * m.n_cols;
  // `cells` may have wrapped, so `fits` guards its use below.
  const bool fits = m.n_cols == 0 || m.n_rows <= std::numeric_limits<std::uint64_t>::max() / m.n_cols;
  if (g.dense) {
    std::visit(
        [&](const auto& ids) {
          using T = typename std::decay_t<decltype(ids)>::value_type;
          g.columns = DenseColumnBins{BinIds{transpose_dense<T>(ids, m.n_rows, m.n_cols)}};
        },
        g.index.ids);
  } else if (fits && cells - n_ids <= n_ids && (!u16 || total_bins <= kMaxU16SparseBins)) {
    std::visit(
        [&](const auto& ids) {
          using T = typename std::decay_t<decltype(ids)>::value_type;
          OverwriteVector<T> out;
          sparse_columns<T>(ids, g.row_ptr, cuts, m.n_rows, m.n_cols, out);
          g.columns = SparseColumnBins{BinIds{std::move(out)}};
        },
        g.index.ids);
  }
  // Moved last because the sparse column build above still reads the local `cuts`.
  g.cuts = std::move(cuts);
  return g;
}

}  // namespace kelvara::data
