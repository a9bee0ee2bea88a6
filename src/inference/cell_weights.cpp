/*
 * Computes a squared weight norm for each requested cell in one of two ways. One builds each
 * cell's vector, centres it, and transforms blocks of vectors through term_weights_of before
 * summing squares. The other forms a basis Gram once and evaluates c^T G c from each cell's sparse
 * basis coefficients. basis_pays picks the basis route once the cells are at least as many as the
 * basis has members.
 */
#include "inference/cell_weights.hpp"

#include "error/alloc.hpp"
#include "inference/basis_gram.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

// Cells share one solve per block.
constexpr std::size_t kSolveBlock = 32;
// Cells whose coefficients meet the Gram matrix per task.
constexpr std::size_t kCellBlock = 64;

// An empty span returns 0 because it divides by 1 instead of 0.
double mean_of(std::span<const double> v) {
  double sum = 0.0;
  for (const double x : v) sum += x;
  return sum / static_cast<double>(v.empty() ? 1 : v.size());
}

}  // namespace

Result<std::vector<double>> weight_norms_by_solves(const TermWeights& term, std::span<const std::size_t> cells,
                                                   const pool::StopCheck& stop) try {
  const TermPart& part = *term.part;
  const std::size_t n = part.n_rows();
  std::vector<double> out(cells.size());
  const auto block_norms = [&](std::size_t b, std::size_t e) {
    const std::size_t q = e - b;
    TermScratch scratch;
    std::vector<double> block(q * n, 0.0);
    const std::span<const double> means = part.column_means();
    // Each cell vector has the part's column means subtracted and is then shifted to zero mean.
    // Both steps happen before the shared solve.
    for (std::size_t i = 0; i < q; ++i) {
      const std::span<double> v = std::span<double>(block).subspan(i * n, n);
      part.add_cell_vector(cells[b + i], scratch, v);
      for (std::size_t j = 0; j < n; ++j) v[j] -= means[j];
      const double mean = mean_of(v);
      for (double& x : v) x -= mean;
    }
    // Transforms the q vectors of the block together in place. The squared norms are read from the
    // result.
    term_weights_of(term, block, q);
    for (std::size_t i = 0; i < q; ++i) {
      double norm = 0.0;
      for (const double x : std::span<const double>(block).subspan(i * n, n)) norm += x * x;
      out[b + i] = norm;
    }
  };
  // Blocks of kSolveBlock cells let one term_weights_of call serve up to 32 cells.
  if (!pool::for_chunks_until(cells.size(), kSolveBlock, 2 * kSolveBlock, stop, block_norms)) {
    return fail(pool::stopped());
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<double>> weight_norms_by_basis(const TermWeights& term, const TermBasis& basis,
                                                  std::span<const std::size_t> cells,
                                                  const pool::StopCheck& stop) try {
  // The Gram is built once, and every cell then reuses it.
  const std::vector<double> gram = KV_TRY(basis_gram(term, basis, stop));
  const std::size_t m = basis.size();
  std::vector<double> out(cells.size());
  const auto block_norms = [&](std::size_t b, std::size_t e) {
    TermScratch scratch;
    BasisEntries entries;
    for (std::size_t i = b; i < e; ++i) {
      basis.coefficients(cells[i], scratch, entries);
      double norm = 0.0;
      for (std::size_t a = 0; a < entries.index.size(); ++a) {
        const double* row = gram.data() + std::size_t{entries.index[a]} * m;
        double dot = 0.0;
        // With sparse entries (index, value), norm = sum over a and l of value[a] G[index[a],
        // index[l]] value[l]. The cost is quadratic in the cell's entry count, not in the basis
        // size.
        for (std::size_t l = 0; l < entries.index.size(); ++l) dot += row[entries.index[l]] * entries.value[l];
        norm += entries.value[a] * dot;
      }
      out[i] = norm;
    }
  };
  if (!pool::for_chunks_until(cells.size(), kCellBlock, 2 * kCellBlock, stop, block_norms)) {
    return fail(pool::stopped());
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

// The basis route's up-front Gram is judged worth it only when there are at least as many cells as
// basis members.
bool basis_pays(const TermBasis& basis, std::size_t cells) { return cells >= basis.size(); }

}  // namespace kelvara::inference
