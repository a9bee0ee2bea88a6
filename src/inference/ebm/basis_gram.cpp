/*
 * Builds the centred Gram matrix of basis indicators over several term parts from cell-level
 * tallies rather than pairs of rows. Each part's rows are first grouped by cell with a counting
 * sort. Every part pair (p, q) with p <= q then becomes one block task: a diagonal block adds each
 * occupied cell's count over its entry pairs, and a cross block tallies p's grouped rows by their
 * cell in q. Tasks write disjoint upper blocks, the lower blocks are mirrored afterwards, and the
 * c c^T / N term is subtracted last.
 */
#include "inference/ebm/basis_gram.hpp"

#include <utility>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

// A part's training rows grouped by cell: rows[start[c] .. start[c + 1]).
struct RowsByCell {
  std::vector<std::size_t> start;
  std::vector<std::uint32_t> rows;
};

// Counting sort of row indices by cell. Counts go into start[c + 1], a prefix sum turns them into
// bucket starts, and rows land in ascending order within each bucket. Example: row cells {1, 0, 1}
// over two cells give start {0, 1, 3} and rows {1, 0, 2}.
RowsByCell group_rows(const TermPart& part) {
  RowsByCell out;
  const std::span<const std::uint32_t> cells = part.row_cells();
  out.start.assign(part.cells() + 1, 0);
  for (const std::uint32_t c : cells) ++out.start[c + 1];
  for (std::size_t c = 0; c < part.cells(); ++c) out.start[c + 1] += out.start[c];
  out.rows.resize(cells.size());
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  for (std::size_t i = 0; i < cells.size(); ++i) out.rows[next[cells[i]]++] = static_cast<std::uint32_t>(i);
  return out;
}

// One part as the block kernels see it: offset is where its basis begins in G's rows and columns.
struct Side {
  const TermPart* part;
  const TermPart::CellEntries* entries;
  const RowsByCell* rows;
  std::size_t offset;
};

// Z_p^T Z_p: each occupied cell adds its count at every pair of its entries.
void diagonal_block(const Side& p, std::span<double> g, std::size_t m) {
  const std::span<const double> counts = p.part->cell_counts();
  for (std::size_t c = 0; c < p.part->cells(); ++c) {
    if (counts[c] == 0.0) continue;
    const std::span<const std::uint32_t> e = p.entries->of(c);
    for (const std::uint32_t i : e) {
      double* row = g.data() + (p.offset + i) * m + p.offset;
      for (const std::uint32_t j : e) row[j] += counts[c];
    }
  }
}

// Z_p^T Z_q, p before q, into the rows of p's entries.
void cross_block(const Side& p, const Side& q, std::span<double> g, std::size_t m) {
  const std::span<const std::uint32_t> q_cells = q.part->row_cells();
  std::vector<std::uint32_t> tally(q.part->cells(), 0);
  std::vector<std::uint32_t> touched;
  std::vector<double> x(q.part->basis_size(), 0.0);
  std::vector<std::uint32_t> nonzero;
  // For each cell c of p: count how many of c's rows fall in each cell of q, spread those counts
  // over q's entries in x, then add x to the rows of c's entries. touched and nonzero keep each
  // reset as cheap as what was written.
  for (std::size_t c = 0; c < p.part->cells(); ++c) {
    const std::size_t begin = p.rows->start[c], end = p.rows->start[c + 1];
    if (begin == end) continue;
    for (std::size_t k = begin; k < end; ++k) {
      const std::uint32_t cq = q_cells[p.rows->rows[k]];
      if (tally[cq]++ == 0) touched.push_back(cq);
    }
    for (const std::uint32_t cq : touched) {
      const double count = tally[cq];
      tally[cq] = 0;
      for (const std::uint32_t j : q.entries->of(cq)) {
        // Counts are positive, so x[j] is zero only before its first add for this cell, which
        // records j in nonzero once.
        if (x[j] == 0.0) nonzero.push_back(j);
        x[j] += count;
      }
    }
    touched.clear();
    for (const std::uint32_t i : p.entries->of(c)) {
      double* row = g.data() + (p.offset + i) * m + q.offset;
      for (const std::uint32_t j : nonzero) row[j] += x[j];
    }
    for (const std::uint32_t j : nonzero) x[j] = 0.0;
    nonzero.clear();
  }
}

}  // namespace

Result<std::vector<double>> basis_gram(std::span<const TermPart* const> parts, std::span<const std::size_t> offsets,
                                       const pool::StopCheck& stop) try {
  const std::size_t k = parts.size();
  if (offsets.size() != k + 1) error::broken_invariant("basis_gram: one offset per part and the end");
  const std::size_t m = offsets.back();
  const std::size_t n = k == 0 ? 0 : parts[0]->n_rows();
  std::vector<TermPart::CellEntries> entries(k);
  std::vector<RowsByCell> rows(k);
  // Each part's entries and row grouping are built once, before any block reads them.
  pool::for_chunks(k, 1, 2, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) {
      entries[p] = parts[p]->occupied_entries();
      rows[p] = group_rows(*parts[p]);
    }
  });
  std::vector<Side> sides;
  for (std::size_t p = 0; p < k; ++p) sides.push_back(Side{parts[p], &entries[p], &rows[p], offsets[p]});
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (std::size_t p = 0; p < k; ++p) {
    // Only p <= q blocks become tasks; each writes rows of p and columns of q alone, so no two
    // tasks touch the same element.
    for (std::size_t q = p; q < k; ++q) blocks.emplace_back(p, q);
  }
  std::vector<double> g(m * m, 0.0);
  const bool done = pool::for_chunks_until(blocks.size(), 1, 2, stop, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const auto [p, q] = blocks[t];
      if (p == q) {
        diagonal_block(sides[p], g, m);
      } else {
        cross_block(sides[p], sides[q], g, m);
      }
    }
  });
  if (!done) return fail(pool::stopped());
  // Mirrors each cross block into the lower triangle; diagonal blocks are already symmetric
  // because every entry pair is visited both ways.
  for (std::size_t p = 0; p < k; ++p) {
    for (std::size_t q = p + 1; q < k; ++q) {
      for (std::size_t i = offsets[p]; i < offsets[p + 1]; ++i) {
        for (std::size_t j = offsets[q]; j < offsets[q + 1]; ++j) g[j * m + i] = g[i * m + j];
      }
    }
  }
  std::vector<double> counts;
  counts.reserve(m);
  for (const TermPart* part : parts) {
    const std::span<const double> c = part->basis_counts();
    counts.insert(counts.end(), c.begin(), c.end());
  }
  // With Z^T 1 = c, centring gives Z^T Z - c c^T / N. The max keeps the division defined when
  // there are no rows.
  const double rows_n = static_cast<double>(std::max<std::size_t>(n, 1));
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) g[i * m + j] -= counts[i] * counts[j] / rows_n;
  }
  return g;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::inference
