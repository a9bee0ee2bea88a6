// The checks of CSR input, in parallel over fixed chunks on large inputs.
// Each check reports what a pass in order would report first (the first bad
// entry, the first row holding a repeated column), so errors never depend on
// the thread count.
// Internal to `data`; its tests hold the parallel checks against the sequential ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pool/pool.hpp"

namespace kelvara::data {

// Rows per duplicate-check chunk.
inline constexpr std::size_t kCsrRowChunk = 4096;
// Column tables up to this many entries are kept per chunk; wider inputs are
// checked in one pass (one table, or sorting each row).
inline constexpr std::uint64_t kCsrChunkTableMax = 65536;

// True when every stored value is finite.
bool csr_values_finite(std::span<const float> values, bool parallel);
// The largest column id (0 for none).
std::uint32_t csr_max_column(std::span<const std::uint32_t> indices, bool parallel);

// The first (row, column) in row order whose column appeared earlier in the
// row. `max_id` bounds the column ids; `table_max` bounds the stamp table a
// single pass may use (larger ids sort each row instead).
struct RepeatedColumn {
  std::uint64_t row = 0;
  std::uint32_t column = 0;
  friend bool operator==(const RepeatedColumn&, const RepeatedColumn&) = default;
};
std::optional<RepeatedColumn> csr_first_repeat(std::span<const std::uint64_t> indptr,
                                               std::span<const std::uint32_t> indices, std::uint32_t max_id,
                                               std::uint64_t table_max, bool parallel);

// Column ids narrowed to 32 bits; every id must already be in 0 .. 2^32 - 1.
std::vector<std::uint32_t> narrow_column_ids(std::span<const std::int64_t> ids, bool parallel);

// Entries per chunk of the element-wise checks.
inline constexpr std::size_t kCsrScanChunk = 65536;

// The position of the first entry for which bad(entry) holds, or nothing.
// Chunks are scanned in parallel; the first bad chunk in order decides.
template <class T, class Bad>
std::optional<std::size_t> first_bad(std::span<const T> values, bool parallel, Bad&& bad) {
  const std::size_t n = values.size();
  const std::size_t chunks = pool::chunk_count(n, kCsrScanChunk);
  std::vector<std::size_t> first(chunks, n);
  pool::for_chunks(n, kCsrScanChunk, parallel ? 0 : std::size_t(-1), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (bad(values[i])) {
        first[b / kCsrScanChunk] = i;
        return;
      }
    }
  });
  for (const std::size_t at : first) {
    if (at != n) return at;
  }
  return std::nullopt;
}

}  // namespace kelvara::data
