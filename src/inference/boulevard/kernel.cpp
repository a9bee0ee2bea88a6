/*
 * Builds the dense kernel matrix by running add_row once per row, one row per task. Each row lands
 * in its own zeroed n-value slice of `k`, so parallel tasks never write to the same values.
 */
#include "inference/boulevard/kernel.hpp"

#include "error/alloc.hpp"
#include "pool/pool.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

Result<std::vector<double>> Kernel::dense(const pool::StopCheck& stop) const try {
  const std::size_t n = n_rows();
  std::vector<double> k(n * n, 0.0);
  const bool done = pool::for_chunks_until(n, 1, 2, stop, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) add_row(i, std::span<double>(k).subspan(i * n, n));
  });
  if (!done) return fail(pool::stopped());
  return k;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::inference
