/*
 * Builds a compact basis for one term's centred kernel columns so that any cell's column can be
 * written as sparse coefficients on a few shared vectors. The one-argument `make` compares the two
 * possible basis sizes and delegates to the two-argument `make`. That overload records the
 * occupied cells, each training row's position among them and mu, then stores each basis vector's
 * values at every occupied cell in offset-indexed arrays. It ends with each vector's row mean.
 * `coefficients` later borrows the same `TermPart`, which must stay alive, to give a cell's sparse
 * weights on that basis.
 */
#include "inference/term_basis.hpp"

#include "error/alloc.hpp"

namespace kelvara::inference {

Result<TermBasis> TermBasis::make(const TermPart& part) try {
  std::size_t reached = 0;
  // A leaf counts as reached when its weight is non-zero; the leaves basis needs one vector per
  // reached leaf plus one for mu, while the cells basis needs one per occupied cell. For example,
  // 40 reached leaves and 41 occupied cells give 41 vectors either way.
  for (const double w : part.leaf_weights()) reached += w != 0.0 ? 1 : 0;
  std::vector<bool> held(part.cells(), false);
  std::size_t occupied = 0;
  for (const std::uint32_t c : part.row_cells()) {
    if (!held[c]) ++occupied;
    held[c] = true;
  }
  // On a tie the leaves win: a cell's coefficients on them are sparse.
  return make(part, reached + 1 <= occupied ? Kind::Leaves : Kind::Cells);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<TermBasis> TermBasis::make(const TermPart& part, Kind kind) try {
  TermBasis b;
  b.part_ = &part;
  b.kind_ = kind;
  const std::size_t n = part.n_rows();
  const std::size_t cells = part.cells();
  const std::span<const std::uint32_t> row_cells = part.row_cells();

  std::vector<double> cell_counts(cells, 0.0);
  for (const std::uint32_t c : row_cells) cell_counts[c] += 1.0;
  // `position` maps a grid cell to its index in `occupied_`, or kNone for an empty cell. Because c
  // ascends, `occupied_` comes out ascending.
  std::vector<std::uint32_t> position(cells, kNone);
  for (std::size_t c = 0; c < cells; ++c) {
    if (cell_counts[c] == 0.0) continue;
    position[c] = static_cast<std::uint32_t>(b.occupied_.size());
    b.occupied_.push_back(static_cast<std::uint32_t>(c));
    b.counts_.push_back(cell_counts[c]);
  }
  b.row_positions_.resize(n);
  // Every row's cell has a count of at least one, so no row position is kNone.
  for (std::size_t j = 0; j < n; ++j) b.row_positions_[j] = position[row_cells[j]];

  // mu as the term part computes its column means, so that the two agree.
  TermScratch scratch;
  // `cell_product` on the row counts gives, at each cell c, the sum of kappa(c, row cell) over all
  // rows; dividing by n then yields mu(c).
  part.cell_product(cell_counts, scratch);
  b.cell_means_ = std::move(scratch.integrated);
  const double rows = static_cast<double>(n);
  for (double& m : b.cell_means_) m /= rows;

  // Offset layout: the entries of occupied cell o lie in [entry_offsets_[o], entry_offsets_[o+1]),
  // so the array ends with the total entry count.
  b.entry_offsets_.assign(1, 0);
  if (kind == Kind::Leaves) {
    const std::span<const double> weights = part.leaf_weights();
    b.leaf_index_.assign(weights.size(), kNone);
    for (std::size_t l = 0; l < weights.size(); ++l) {
      if (weights[l] != 0.0) b.leaf_index_[l] = static_cast<std::uint32_t>(b.size_++);
    }
    // The mu vector always takes the last index, size_ - 1, which `coefficients` relies on.
    const std::uint32_t mu = static_cast<std::uint32_t>(b.size_++);
    // With two trees, an occupied cell whose reached leaves map to basis vectors 0 and 1 gets
    // indices [0, 1, mu] and values [1, 1, mu(c)]. A tree whose leaf has zero weight adds no
    // entry.
    for (const std::uint32_t c : b.occupied_) {
      for (std::size_t t = 0; t < part.n_trees(); ++t) {
        const std::uint32_t l = b.reached_leaf(t, c);
        if (l == kNone) continue;
        b.entry_index_.push_back(b.leaf_index_[l]);
        b.entry_value_.push_back(1.0);
      }
      b.entry_index_.push_back(mu);
      b.entry_value_.push_back(b.cell_means_[c]);
      b.entry_offsets_.push_back(b.entry_index_.size());
    }
  } else {
    // Cells basis: vector o is the indicator of occupied cell o, so each cell holds a single entry
    // of 1.
    b.size_ = b.occupied_.size();
    for (std::size_t o = 0; o < b.occupied_.size(); ++o) {
      b.entry_index_.push_back(static_cast<std::uint32_t>(o));
      b.entry_value_.push_back(1.0);
      b.entry_offsets_.push_back(o + 1);
    }
  }

  b.means_.assign(b.size_, 0.0);
  for (std::size_t o = 0; o < b.occupied_.size(); ++o) {
    const std::span<const std::uint32_t> index = b.indices(o);
    const std::span<const double> value = b.values(o);
    // Sums each vector's value over rows by weighting each cell by its row count, so the mean
    // needs no pass over the rows.
    for (std::size_t i = 0; i < index.size(); ++i) b.means_[index[i]] += b.counts_[o] * value[i];
  }
  for (double& m : b.means_) m /= rows;
  return b;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::span<const std::uint32_t> TermBasis::indices(std::size_t o) const {
  return std::span<const std::uint32_t>(entry_index_).subspan(entry_offsets_[o], entry_offsets_[o + 1] - entry_offsets_[o]);
}

std::span<const double> TermBasis::values(std::size_t o) const {
  return std::span<const double>(entry_value_).subspan(entry_offsets_[o], entry_offsets_[o + 1] - entry_offsets_[o]);
}

std::uint32_t TermBasis::reached_leaf(std::size_t tree, std::size_t cell) const {
  const std::uint32_t l = part_->leaf_of_cell(tree, cell);
  return part_->leaf_weights()[l] != 0.0 ? l : kNone;
}

void TermBasis::coefficients(std::size_t cell, TermScratch& scratch, BasisEntries& out) const {
  out.clear();
  if (kind_ == Kind::Leaves) {
    const std::span<const double> weights = part_->leaf_weights();
    for (std::size_t t = 0; t < part_->n_trees(); ++t) {
      const std::uint32_t l = reached_leaf(t, cell);
      if (l == kNone) continue;
      out.index.push_back(leaf_index_[l]);
      out.value.push_back(weights[l]);
    }
    // The -1 on the mu vector together with the w(L) weights rebuilds z_c = sum of w(L) 1_L minus
    // mu.
    out.index.push_back(static_cast<std::uint32_t>(size_ - 1));
    out.value.push_back(-1.0);
    return;
  }
  // Cells basis: `cell_column` fills kappa(cell, ·) over the whole grid. Only occupied cells
  // receive a coefficient, kappa minus mu there, since empty cells add nothing after E.
  part_->cell_column(cell, scratch);
  for (std::size_t o = 0; o < occupied_.size(); ++o) {
    const std::uint32_t c = occupied_[o];
    out.index.push_back(static_cast<std::uint32_t>(o));
    out.value.push_back(scratch.integrated[c] - cell_means_[c]);
  }
}

}  // namespace kelvara::inference
