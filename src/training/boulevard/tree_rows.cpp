/*
 * Computes one tree's raw output for every row of a data matrix, in row order, splitting the rows
 * into parallel chunks.
 */
#include "training/boulevard/tree_rows.hpp"

#include "pool/pool.hpp"

namespace kelvara::training::boulevard {

std::vector<float> tree_rows(const tree::RegTree& tree, const data::DMatrix& data) {
  constexpr std::size_t kChunk = 1024;
  const std::size_t n = data.n_rows();
  // The output is sized before the parallel loop, so each chunk writes only its own rows' slots
  // and the result keeps row order.
  std::vector<float> out(n);
  pool::for_chunks(n, kChunk, 2 * kChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = tree.predict_row(data, i);
  });
  return out;
}

}  // namespace kelvara::training::boulevard
