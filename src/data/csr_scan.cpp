#include "data/csr_scan.hpp"

#include <algorithm>
#include <utility>

#include "data/dense_scan.hpp"

namespace kelvara::data {
namespace {

constexpr std::size_t kSerial = std::size_t(-1);

std::size_t threshold(bool parallel) { return parallel ? 0 : kSerial; }

// The first repeat of rows [rb, re), stamping a table indexed by column id
// with 1 + the row's position in the range.
std::optional<RepeatedColumn> stamped(std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices,
                                      std::size_t rb, std::size_t re, std::vector<std::uint64_t>& stamp) {
  for (std::size_t r = rb; r < re; ++r) {
    const std::uint64_t mark = r - rb + 1;
    for (std::uint64_t k = indptr[r]; k < indptr[r + 1]; ++k) {
      const std::uint32_t c = indices[k];
      if (stamp[c] == mark) return RepeatedColumn{r, c};
      stamp[c] = mark;
    }
  }
  return std::nullopt;
}

// The position (within the row) of the first entry whose column appeared
// earlier in the row, or nothing; sorts (column, position) pairs.
std::optional<std::size_t> first_repeat_sorted(std::span<const std::uint32_t> cols,
                                               std::vector<std::pair<std::uint32_t, std::size_t>>& scratch) {
  scratch.clear();
  for (std::size_t k = 0; k < cols.size(); ++k) scratch.emplace_back(cols[k], k);
  std::sort(scratch.begin(), scratch.end());
  std::optional<std::size_t> first;
  for (std::size_t k = 1; k < scratch.size(); ++k) {
    if (scratch[k].first == scratch[k - 1].first && (!first || scratch[k].second < *first)) first = scratch[k].second;
  }
  return first;
}

}  // namespace

bool csr_values_finite(std::span<const float> values, bool parallel) {
  // The dense scan under a finite marker: only finite values pass (a NaN
  // never equals the marker), which is the rule for stored CSR values.
  return scan_finite(values, 0.0f, parallel);
}

std::uint32_t csr_max_column(std::span<const std::uint32_t> indices, bool parallel) {
  const auto parts = pool::map_chunks<std::uint32_t>(
      indices.size(), kCsrScanChunk, threshold(parallel),
      [&](std::size_t b, std::size_t e) { return *std::max_element(indices.begin() + b, indices.begin() + e); });
  return parts.empty() ? 0 : *std::max_element(parts.begin(), parts.end());
}

std::optional<RepeatedColumn> csr_first_repeat(std::span<const std::uint64_t> indptr,
                                               std::span<const std::uint32_t> indices, std::uint32_t max_id,
                                               std::uint64_t table_max, bool parallel) {
  const std::size_t n_rows = indptr.size() - 1;
  const std::uint64_t table = std::uint64_t{max_id} + 1;
  if (parallel && table <= kCsrChunkTableMax) {
    // A table per chunk of rows; the first chunk (in row order) with a repeat
    // holds the first repeat.
    const auto found =
        pool::map_chunks<std::optional<RepeatedColumn>>(n_rows, kCsrRowChunk, 0, [&](std::size_t b, std::size_t e) {
          std::vector<std::uint64_t> stamp(table, 0);
          return stamped(indptr, indices, b, e, stamp);
        });
    for (const auto& f : found) {
      if (f) return f;
    }
    return std::nullopt;
  }
  if (table <= table_max) {
    std::vector<std::uint64_t> stamp(table, 0);
    return stamped(indptr, indices, 0, n_rows, stamp);
  }
  std::vector<std::pair<std::uint32_t, std::size_t>> scratch;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::span<const std::uint32_t> row(indices.data() + indptr[r], indptr[r + 1] - indptr[r]);
    if (auto k = first_repeat_sorted(row, scratch)) return RepeatedColumn{r, row[*k]};
  }
  return std::nullopt;
}

std::vector<std::uint32_t> narrow_column_ids(std::span<const std::int64_t> ids, bool parallel) {
  std::vector<std::uint32_t> out(ids.size());
  pool::for_chunks(ids.size(), kCsrScanChunk, threshold(parallel), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = static_cast<std::uint32_t>(ids[i]);
  });
  return out;
}

}  // namespace kelvara::data
