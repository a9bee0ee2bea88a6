/*
 * Builds G in three parallel passes over one dense buffer of m×n doubles. The first pass scatters
 * the sparse basis entries into it, row by row. The second centres the vectors and solves them in
 * blocks. The third takes their pairwise dot products. Each pass checks `stop` between chunks and
 * returns the stopped error when it fires. An allocation that fails becomes the out-of-memory
 * error through the catch.
 */
#include "inference/basis_gram.hpp"

#include "error/alloc.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

// Basis vectors share one solve per block, as a cell's columns do.
constexpr std::size_t kSolveBlock = 32;
// Training rows per task when scattering basis entries.
constexpr std::size_t kRowChunk = 1024;
// Rows of G per task.
constexpr std::size_t kGramRows = 4;

}  // namespace

Result<std::vector<double>> basis_gram(const TermWeights& term, const TermBasis& basis,
                                       const pool::StopCheck& stop) try {
  const std::size_t n = term.part->n_rows();
  const std::size_t m = basis.size();
  const std::span<const std::uint32_t> positions = basis.row_positions();
  // Vector a occupies elements [a·n, (a+1)·n). A task covering rows [b, e) writes only the
  // positions j in that range, so no two tasks write the same element.
  std::vector<double> vectors(m * n, 0.0);
  const bool written = pool::for_chunks_until(n, kRowChunk, 2 * kRowChunk, stop, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      // `positions[j]` picks training row j's basis entry, whose indices name the vectors that are
      // nonzero at that row.
      const std::span<const std::uint32_t> index = basis.indices(positions[j]);
      const std::span<const double> value = basis.values(positions[j]);
      for (std::size_t i = 0; i < index.size(); ++i) vectors[index[i] * n + j] = value[i];
    }
  });
  if (!written) return fail(pool::stopped());
  const auto solve = [&](std::size_t b, std::size_t e) {
    const std::span<double> block = std::span<double>(vectors).subspan(b * n, (e - b) * n);
    for (std::size_t a = 0; a < e - b; ++a) {
      const std::span<double> v = block.subspan(a * n, n);
      double sum = 0.0;
      for (const double x : v) sum += x;
      // Each vector loses its mean before the solve. When n is 0 the vectors are empty and the
      // divisor 1 only avoids dividing by zero.
      const double mean = sum / static_cast<double>(n == 0 ? 1 : n);
      for (double& x : v) x -= mean;
    }
    // The dot products below read the solved weights from this same buffer, so every block must be
    // solved before the third pass starts.
    term_weights_of(term, block, e - b);
  };
  if (!pool::for_chunks_until(m, kSolveBlock, 2 * kSolveBlock, stop, solve)) return fail(pool::stopped());

  std::vector<double> gram(m * m, 0.0);
  const auto dots = [&](std::size_t b, std::size_t e) {
    for (std::size_t a = b; a < e; ++a) {
      const double* u = vectors.data() + a * n;
      // Only the lower triangle is computed and mirrored. The mirror writes column a of other
      // rows, and a belongs to just one task, so tasks stay disjoint.
      for (std::size_t c = 0; c <= a; ++c) {
        const double* v = vectors.data() + c * n;
        double dot = 0.0;
        // The sum always runs in row order, so each entry is the same whatever the thread count.
        for (std::size_t j = 0; j < n; ++j) dot += u[j] * v[j];
        gram[a * m + c] = dot;
        gram[c * m + a] = dot;
      }
    }
  };
  if (!pool::for_chunks_until(m, kGramRows, 2 * kGramRows, stop, dots)) return fail(pool::stopped());
  return gram;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::inference
