// The parallel loop over 256-row chunks of a row-major output array that every
// bulk prediction runs its per-chunk work through. Each task owns one row
// block, created once and reloaded for each of its chunks. A batch too small
// to give every thread of the pool a chunk of 256 rows is cut into shorter
// chunks (whole groups of 16 rows) instead, one per thread: each row's value
// is its own sum over the trees, so the cut changes no result.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <span>

#include "data/dmatrix.hpp"
#include "error/invariant.hpp"
#include "model/predict/row_block.hpp"
#include "pool/pool.hpp"
#include "pool/stop.hpp"

namespace kelvara::model {

inline constexpr std::size_t kChunkRows = 256;
// Below this many rows a prediction walks its rows one by one instead.
inline constexpr std::size_t kBlockRows = 16;

// Rows per chunk for a batch of `rows` on a pool of `threads`.
inline std::size_t chunk_rows(std::size_t rows, std::size_t threads) {
  if (threads < 2 || rows >= kChunkRows * threads) return kChunkRows;
  const std::size_t per_thread = (rows + threads - 1) / threads;
  return std::clamp<std::size_t>((per_thread + kBlockRows - 1) / kBlockRows * kBlockRows, kBlockRows, kChunkRows);
}

// Calls body(block, chunk, n_c) for every chunk of `kChunkRows` rows of `out`
// (`per_row` values per row), with `block` loaded with the chunk's rows.
// Chunks are independent, so the split among tasks changes no result. No
// chunk starts once `stop` answers true (asked before each); false then.
template <class T, class Body>
bool traverse_blocks(const data::DMatrix& data, std::span<T> out, std::size_t per_row, Body&& body,
                     const pool::StopCheck& stop = {}) {
  if (per_row == 0) error::broken_invariant("row-block traversal with no values per row");
  const std::size_t rows_per_chunk = chunk_rows(out.size() / per_row, pool::current_threads());
  const std::size_t chunk_len = rows_per_chunk * per_row;
  const std::size_t chunks = (out.size() + chunk_len - 1) / chunk_len;
  std::atomic<bool> stopped{false};
  const auto run = [&](std::size_t first, std::size_t last) {
    RowBlock block = RowBlock::create(data);
    for (std::size_t c = first; c < last; ++c) {
      if (stopped.load(std::memory_order_relaxed) || stop()) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      const std::size_t begin = c * chunk_len;
      const std::span<T> chunk = out.subspan(begin, std::min(chunk_len, out.size() - begin));
      const std::size_t n_c = chunk.size() / per_row;
      block.load(c * rows_per_chunk, n_c);
      body(block, chunk, n_c);
    }
  };
  if (chunks <= 1) {
    run(0, chunks);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
  }
  return !stopped.load(std::memory_order_relaxed);
}

// The few-rows walk's contribution of one tree to row margins m: scalar trees
// add weight x leaf value to m[column], vector trees weight x leaf[k] to m[k].
inline void add_leaf(const tree::CompactForest& forest, std::uint32_t leaf, float weight, float* m, std::size_t n_out,
                     bool vector_leaf, std::size_t column) {
  const std::uint32_t payload = forest.nodes[leaf].payload;
  if (!vector_leaf) {
    m[column] = weight * std::bit_cast<float>(payload) + m[column];
    return;
  }
  if (payload > forest.leaf_values.size() || n_out > forest.leaf_values.size() - payload) {
    error::broken_invariant("leaf vector beyond the forest's values");
  }
  const float* v = forest.leaf_values.data() + payload;
  for (std::size_t k = 0; k < n_out; ++k) m[k] = m[k] + weight * v[k];
}

}  // namespace kelvara::model
