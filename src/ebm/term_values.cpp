/*
 * Evaluates terms from their trees through the term grid. `grid` picks a term's trees out of the
 * record and builds its grid. `raw_values` writes each leaf's value as corner differences of its
 * boxes and integrates them once into cell values. `term_means_on` averages those cell values over
 * a matrix's rows per term. The grid handed to `raw_values` must come from the same trees and
 * term; only its tree count is checked.
 */
#include "ebm/term_values.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <optional>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "pool/pool.hpp"

namespace kelvara::ebm {

Result<TermGrid> grid(const model::EbmInfo& info, std::span<const tree::RegTree> trees, std::size_t term) {
  if (term >= info.terms.size()) error::broken_invariant("a term index beyond the record's terms");
  const std::vector<const tree::RegTree*> own = info.term_trees(trees, term);
  return TermGrid::make(own, info.terms[term], term);
}

Result<std::vector<double>> raw_values(const model::EbmInfo& info, std::span<const tree::RegTree> trees,
                                       std::size_t term, const TermGrid& grid) try {
  const std::vector<const tree::RegTree*> own = info.term_trees(trees, term);
  if (grid.tree_leaf_offsets.size() != own.size() + 1) error::broken_invariant("a grid of other trees than the term's");
  const std::size_t r = grid.slots0, c = grid.slots1;
  std::vector<double> diff((r + 1) * (c + 1), 0.0);
  for (std::size_t t = 0; t < own.size(); ++t) {
    for (std::size_t l = grid.tree_leaf_offsets[t]; l < grid.tree_leaf_offsets[t + 1]; ++l) {
      const Leaf& leaf = grid.leaves[l];
      // leaf.node is the leaf's index in its own tree, as recorded by the grid's projection.
      const double v = own[t]->nodes[leaf.node].leaf_value;
      if (v == 0.0) continue;
      for (const Box& b : leaf.boxes) {
        // Adding v at (r0, c0) and (r1, c1) and subtracting it at (r0, c1) and (r1, c0) makes
        // integration add v to exactly the cells in [r0, r1) x [c0, c1); corners at r1 = R or c1 =
        // C land in the extra row or column, which integration never reads.
        diff[b.r0 * (c + 1) + b.c0] += v;
        diff[b.r0 * (c + 1) + b.c1] -= v;
        diff[b.r1 * (c + 1) + b.c0] -= v;
        diff[b.r1 * (c + 1) + b.c1] += v;
      }
    }
  }
  std::vector<double> out;
  TermGrid::integrate_into(r, c, diff, out);
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<double>> term_means_on(const model::EbmInfo& info, std::span<const tree::RegTree> trees,
                                          const data::DMatrix& data, const pool::StopCheck& stop) {
  constexpr std::uint64_t kStopRows = 65536;
  const std::size_t n_terms = info.terms.size();
  // Each term fills only its own slot, so the parallel loop needs no lock.
  std::vector<std::optional<Result<double>>> means(n_terms);
  const auto one = [&](std::size_t t) -> Result<double> {
    const TermGrid g = KV_TRY(grid(info, trees, t));
    const std::vector<double> raw = KV_TRY(raw_values(info, trees, t, g));
    double sum = -0.0;
    for (std::uint64_t row = 0; row < data.n_rows(); ++row) {
      // The check also runs at row 0, so a stop already requested fails before any summing.
      if (row % kStopRows == 0 && stop()) return fail(pool::stopped());
      sum += raw[g.cell_of_row(data, row)];
    }
    return sum / static_cast<double>(data.n_rows());
  };
  // Runs in parallel only with several terms and threads; each term still sums its rows serially,
  // so the means are the same either way.
  if (n_terms > 1 && pool::current_threads() > 1) {
    tbb::parallel_for(std::size_t{0}, n_terms, [&](std::size_t t) { means[t].emplace(one(t)); });
  } else {
    for (std::size_t t = 0; t < n_terms; ++t) means[t].emplace(one(t));
  }
  std::vector<double> out;
  out.reserve(n_terms);
  for (auto& m : means) {
    // Errors are reported in term order: the lowest failing term's error wins, whatever order the
    // threads finished in.
    if (!*m) return fail(std::move(*m).error());
    out.push_back(**m);
  }
  return out;
}

}  // namespace kelvara::ebm
