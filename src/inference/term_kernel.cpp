/*
 * Builds and applies one term's kernel over training rows, where the kernel between two grid cells
 * is the sum of the leaf weights they share across the term's trees. `TermPart::build` maps rows
 * to grid cells and weights each leaf by the rows it reaches. Its cell operations work on a
 * difference table: they spread leaf weights over leaf boxes and then integrate, so the cost
 * follows the grid rather than the row count. `TermKernel` adds several parts over the same rows
 * and double-centres them by rows, either one row at a time or as a dense n×n matrix.
 */
#include "inference/term_kernel.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "error/number.hpp"
#include "inference/leaf_kernel.hpp"
#include "pool/pool.hpp"

namespace kelvara::inference {
namespace {

// Rows per parallel chunk when mapping training rows to cells.
constexpr std::size_t kRowChunk = 1024;

// The sum of a prefix table over one rectangle.
double box_sum(std::span<const double> prefix, std::size_t c, const ebm::Box& b) {
  // The prefix table has width c + 1. Inclusion-exclusion over the four corners gives the sum of
  // the box; for example, with c = 3, r0 = 0, r1 = 2, c0 = 1 and c1 = 3, it reads prefix[11] -
  // prefix[3] - prefix[9] + prefix[1].
  const std::size_t w = c + 1;
  return prefix[b.r1 * w + b.c1] - prefix[b.r0 * w + b.c1] - prefix[b.r1 * w + b.c0] + prefix[b.r0 * w + b.c0];
}

void clear_to(std::vector<double>& v, std::size_t n) {
  v.assign(n, 0.0);
}

}  // namespace

Result<TermPart> TermPart::build(const model::BoostedModel& model, const model::EbmInfo& record, std::size_t term,
                                 const data::DMatrix& train, double k1) try {
  if (term >= record.terms.size()) error::broken_invariant("a term part beyond the record's terms");
  TermPart part;
  part.trees_ = record.term_trees(model.trees(), term);
  part.grid_ = KV_TRY(ebm::TermGrid::make(part.trees_, record.terms[term], term));
  const ebm::TermGrid& grid = part.grid_;
  const std::size_t n = train.n_rows();
  const std::size_t r = grid.slots0, c = grid.slots1;

  part.row_cells_.resize(n);
  // Each chunk writes only its own rows' entries, so chunks never share a slot.
  pool::for_chunks(n, kRowChunk, 2 * kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) part.row_cells_[j] = static_cast<std::uint32_t>(grid.cell_of_row(train, j));
  });
  std::vector<double>& counts = part.cell_counts_;
  counts.assign(grid.cells(), 0.0);
  for (const std::uint32_t cell : part.row_cells_) counts[cell] += 1.0;
  // The row-count prefix table lets each leaf box report its row count in constant time.
  const std::vector<double> prefix = ebm::TermGrid::prefix(counts, r, c);

  const double trees = static_cast<double>(part.trees_.size());
  part.weights_.assign(grid.leaves.size(), 0.0);
  for (std::size_t t = 0; t < part.trees_.size(); ++t) {
    for (std::size_t l = grid.tree_leaf_offsets[t]; l < grid.tree_leaf_offsets[t + 1]; ++l) {
      const ebm::Leaf& leaf = grid.leaves[l];
      double reached = 0.0;
      for (const ebm::Box& b : leaf.boxes) reached += box_sum(prefix, c, b);
      const float cover = part.trees_[t]->nodes[leaf.node].sum_hess;
      // The rows that reach a leaf must match the cover the leaf was grown on; otherwise the
      // training data differs from the model's, and build fails with invalid data.
      if (!covers_leaf(static_cast<std::uint64_t>(reached), cover)) {
        return fail(error::invalid_data(
            "train", fmt::format("a leaf of term [{}] was grown on {} rows but only {} of these rows reach it: pass "
                                 "the rows the model was trained on",
                                 fmt::join(record.terms[term], ", "),
                                 error::format_number(static_cast<double>(cover)), error::format_number(reached))));
      }
      // For example, k1 = 1, 9 reaching rows and 2 trees give 1 / (10 × 2) = 0.05. A leaf that no
      // row reaches gets weight 0, and the cell loops skip it.
      part.weights_[l] = reached > 0.0 ? 1.0 / ((k1 + reached) * trees) : 0.0;
    }
  }

  part.column_means_.assign(n, 0.0);
  TermScratch scratch;
  // Applying the kernel to the row counts gives, per row j, the sum over all rows of kappa(cell j,
  // row cell); dividing by n turns this into the column mean.
  part.add_cell_sums_product(counts, scratch, part.column_means_);
  const double rows = static_cast<double>(n);
  for (double& m : part.column_means_) m /= rows;
  return part;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::uint32_t TermPart::leaf_of_cell(std::size_t tree, std::size_t cell) const {
  const tree::RegTree& t = *trees_[tree];
  // Row-major cell index: with slots1 = 5, cell 12 is slot (2, 2).
  const std::size_t slot[2] = {cell / grid_.slots1, cell % grid_.slots1};
  std::size_t node = 0;
  for (std::size_t steps = 0; !t.nodes[node].is_leaf(); ++steps) {
    const tree::Node& split = t.nodes[node];
    // A split off axis 0's feature is taken as axis 1; a one-axis grid then fails the check, as
    // does a walk longer than the node count.
    const std::size_t axis = grid_.axes[0].feature == split.split_feature ? 0 : 1;
    if (axis >= grid_.axes.size() || steps >= t.nodes.size()) {
      error::broken_invariant("a term tree that does not route its grid cells");
    }
    node = static_cast<std::size_t>(grid_.axes[axis].slot_goes_left(t, split, slot[axis]) ? split.left : split.right);
  }
  // The tree's node is turned into the grid-wide leaf index through that tree's node offset.
  return grid_.node_leaf[grid_.tree_node_offsets[tree] + node];
}

void TermPart::spread(std::size_t leaf, double w, std::span<double> difference) const {
  // These are the four corner updates of a (slots0+1)×(slots1+1) difference table for each box of
  // the leaf; integrating afterwards adds w over the box.
  const std::size_t width = grid_.slots1 + 1;
  for (const ebm::Box& b : grid_.leaves[leaf].boxes) {
    difference[b.r0 * width + b.c0] += w;
    difference[b.r0 * width + b.c1] -= w;
    difference[b.r1 * width + b.c0] -= w;
    difference[b.r1 * width + b.c1] += w;
  }
}

void TermPart::add_at_rows(const TermScratch& scratch, std::span<double> out) const {
  // Clamping to the shorter span lets `out` be shorter than the row count.
  const std::size_t rows = std::min(out.size(), row_cells_.size());
  for (std::size_t j = 0; j < rows; ++j) out[j] += scratch.integrated[row_cells_[j]];
}

void TermPart::cell_column(std::size_t cell, TermScratch& scratch) const {
  // The difference table must start at zero, because `spread` only adds to it.
  clear_to(scratch.difference, (grid_.slots0 + 1) * (grid_.slots1 + 1));
  for (std::size_t t = 0; t < trees_.size(); ++t) {
    const std::uint32_t leaf = leaf_of_cell(t, cell);
    const double w = weights_[leaf];
    // Summing the weight of the leaf that holds `cell` in every tree gives kappa(cell, ·) over the
    // grid after integration.
    if (w != 0.0) spread(leaf, w, scratch.difference);
  }
  ebm::TermGrid::integrate_into(grid_.slots0, grid_.slots1, scratch.difference, scratch.integrated);
}

void TermPart::add_cell_vector(std::size_t cell, TermScratch& scratch, std::span<double> out) const {
  cell_column(cell, scratch);
  add_at_rows(scratch, out);
}

void TermPart::cell_sums(std::span<const double> v, std::span<double> out) const {
  std::ranges::fill(out, 0.0);
  const std::size_t rows = std::min(v.size(), row_cells_.size());
  for (std::size_t j = 0; j < rows; ++j) out[row_cells_[j]] += v[j];
}

void TermPart::cell_product(std::span<const double> cell_values, TermScratch& scratch) const {
  const std::size_t c = grid_.slots1;
  // For each leaf, s is the sum of cell_values over its boxes; spreading w × s back over the same
  // boxes makes integrated[c] = sum over c' of kappa(c, c') cell_values[c'].
  ebm::TermGrid::prefix_into(cell_values, grid_.slots0, c, scratch.prefix);
  const std::span<const double> prefix = scratch.prefix;
  clear_to(scratch.difference, (grid_.slots0 + 1) * (c + 1));
  for (std::size_t l = 0; l < grid_.leaves.size(); ++l) {
    const double w = weights_[l];
    if (w == 0.0) continue;
    double s = 0.0;
    for (const ebm::Box& b : grid_.leaves[l].boxes) s += box_sum(prefix, c, b);
    if (s != 0.0) spread(l, w * s, scratch.difference);
  }
  ebm::TermGrid::integrate_into(grid_.slots0, c, scratch.difference, scratch.integrated);
}

void TermPart::add_cell_sums_product(std::span<const double> cell_values, TermScratch& scratch,
                                     std::span<double> out) const {
  cell_product(cell_values, scratch);
  add_at_rows(scratch, out);
}

void TermPart::subtract_centred_product(std::span<const double> sums, TermScratch& scratch, std::span<double> v,
                                        std::span<const std::uint32_t> next_cells,
                                        std::span<double> next_sums) const {
  cell_product(sums, scratch);
  const std::span<const double> at_cell = scratch.integrated;
  double mean = 0.0;
  // Weighting by the per-cell row counts gives the row mean of the product without visiting the
  // rows.
  for (std::size_t cell = 0; cell < at_cell.size(); ++cell) mean += cell_counts_[cell] * at_cell[cell];
  mean /= static_cast<double>(std::max<std::size_t>(row_cells_.size(), 1));
  const std::size_t rows = std::min(v.size(), row_cells_.size());
  // When next_cells covers the rows, the updated v is also summed by the next part's cells into
  // next_sums, which this method does not clear. This saves a separate `cell_sums` pass.
  if (next_cells.size() < rows) {
    for (std::size_t j = 0; j < rows; ++j) v[j] -= at_cell[row_cells_[j]] - mean;
    return;
  }
  for (std::size_t j = 0; j < rows; ++j) {
    v[j] -= at_cell[row_cells_[j]] - mean;
    next_sums[next_cells[j]] += v[j];
  }
}

Result<TermKernel> TermKernel::make(std::vector<TermPart> parts, std::size_t n) try {
  TermKernel k;
  k.n_rows_ = n;
  // The column means of a sum of parts are the sums of their column means.
  k.column_means_.assign(n, 0.0);
  for (const TermPart& p : parts) {
    if (p.n_rows() != n) error::broken_invariant("term parts over different rows");
    const std::span<const double> m = p.column_means();
    for (std::size_t j = 0; j < n; ++j) k.column_means_[j] += m[j];
  }
  double sum = 0.0;
  for (const double m : k.column_means_) sum += m;
  // An empty row set divides by 1, leaving a grand mean of 0.
  k.grand_mean_ = sum / static_cast<double>(std::max<std::size_t>(n, 1));
  k.parts_ = std::move(parts);
  return k;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

void TermKernel::add_row(std::size_t i, TermScratch& scratch, std::span<double> out) const {
  clear_to(scratch.row, n_rows_);
  for (const TermPart& p : parts_) p.add_cell_vector(p.row_cells()[i], scratch, scratch.row);
  // Row i of the double-centred kernel is K[i][j] - m[i] - m[j] + g, with m the column means and g
  // their mean; the shift holds the terms that do not depend on j.
  const double shift = grand_mean_ - column_means_[i];
  const std::size_t rows = std::min({n_rows_, out.size(), column_means_.size()});
  for (std::size_t j = 0; j < rows; ++j) out[j] += shift + (scratch.row[j] - column_means_[j]);
}

void TermKernel::add_row(std::size_t i, std::span<double> out) const {
  // Allocates a fresh scratch on each call; the other overload reuses the caller's scratch.
  TermScratch scratch;
  add_row(i, scratch, out);
}

Result<std::vector<double>> TermKernel::dense(const pool::StopCheck& stop) const try {
  const std::size_t n = n_rows_;
  std::vector<double> k(n * n, 0.0);
  // Rows are split into chunks of 16 to 32, each with its own scratch and writing only its own row
  // slices of the row-major n×n buffer, which takes 800 MB of doubles at n = 10000.
  const bool done = pool::for_chunks_until(n, 16, 32, stop, [&](std::size_t b, std::size_t e) {
    TermScratch scratch;
    for (std::size_t i = b; i < e; ++i) add_row(i, scratch, std::span<double>(k).subspan(i * n, n));
  });
  // A stop request leaves the matrix unfinished, so a stopped error is returned instead.
  if (!done) return fail(pool::stopped());
  return k;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::inference
