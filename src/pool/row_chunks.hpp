// The row-chunked fork-join shared by every per-row gradient loop: small inputs stay
// on the calling thread, large ones are cut into 8192-row chunks whose boundaries do
// not depend on the thread count.
#pragma once

#include <oneapi/tbb/parallel_invoke.h>

#include <cstddef>

#include "pool/pool.hpp"

namespace kelvara::pool {

// Parallel from this many rows, in chunks of kRowChunk rows.
inline constexpr std::size_t kParallelRows = 16384;
inline constexpr std::size_t kRowChunk = 8192;

// Calls range(begin, end) over rows [0, rows). In parallel chunks only when
// `shapes_match`, rows >= 16384 and the calling pool has at least two threads;
// otherwise once over all rows. When rows is not a multiple of 8192 the last piece
// takes 8193 to 16383 rows, so no task is ever shorter than a chunk.
template <class Range>
void for_row_chunks(std::size_t rows, bool shapes_match, Range&& range) {
  if (!shapes_match || rows < kParallelRows || current_threads() < 2) {
    range(std::size_t{0}, rows);
    return;
  }
  const auto chunks = [&](std::size_t n) { for_chunks(n, kRowChunk, 0, range); };
  if (rows % kRowChunk == 0) {
    chunks(rows);
    return;
  }
  const std::size_t split = (rows / kRowChunk - 1) * kRowChunk;
  tbb::parallel_invoke([&] { chunks(split); }, [&] { range(split, rows); });
}

}  // namespace kelvara::pool
