// The kernel of one Boulevard EBM stage over its training rows, worked on the
// terms' cell grids instead of pairs of rows. Each term t contributes the leaf
// co-membership kernel of its trees,
//
//   K_t(c, j) = sum over trees T of t of w(L_T(c)) [cell(j) lies in L_T(c)],
//   w(L) = 1 / ((k1 + n(L)) R_t),   k1 = reg_lambda / subsample,
//
// n(L) the training rows in leaf L and R_t the term's tree count, and the
// stage kernel is their double-centred sum K = sum K_t - m 1^T - 1 m^T + c.
//
// A leaf is a union of rectangles of grid cells, so both a kernel row and a
// product K_t v cost rows plus cells, never rows squared: weights are put at
// the corners of each rectangle of a difference grid, one integration spreads
// them over the cells, and sums over a leaf are read from two-dimensional
// prefix sums (summed-area tables, Crow 1984).
//
//   difference grid ((R + 1) x (C + 1))         integrated (R x C)
//   +w at (a0, b0) and (a1, b1)          ==>    w on every cell of
//   -w at (a0, b1) and (a1, b0)                 [a0, a1) x [b0, b1)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "ebm/term_grid.hpp"
#include "error/error.hpp"
#include "inference/kernel.hpp"
#include "model/ebm_info.hpp"
#include "model/model.hpp"

namespace kelvara::inference {

// One worker's buffers, reused across calls: a difference grid and its
// integration, a prefix table (sized per term) and one kernel row of N values.
struct TermScratch {
  std::vector<double> difference;
  std::vector<double> integrated;
  std::vector<double> prefix;
  std::vector<double> row;
};

class TermPart {
 public:
  // The part of term `term` over the training rows `train`. Fails with
  // invalid data of `train` when a leaf is reached by fewer of these rows
  // than its cover (the rows it was grown on), and with the grid's refusal
  // when the term's grid is too large.
  static Result<TermPart> build(const model::BoostedModel& model, const model::EbmInfo& record, std::size_t term,
                                const data::DMatrix& train, double k1);

  std::size_t n_rows() const { return row_cells_.size(); }
  std::size_t cells() const { return grid_.cells(); }
  const ebm::TermGrid& grid() const { return grid_; }
  std::span<const std::uint32_t> row_cells() const { return row_cells_; }
  std::span<const double> leaf_weights() const { return weights_; }
  // m_t(j) = (1/N) sum over training rows i of K_t(i, j).
  std::span<const double> column_means() const { return column_means_; }

  // The grid leaf that cell `cell` reaches in the term's tree `tree`, found
  // by sending the cell's representative point down the tree.
  std::uint32_t leaf_of_cell(std::size_t tree, std::size_t cell) const;

  std::size_t n_trees() const { return trees_.size(); }

  // K_t(cell, c) for every cell c, into scratch.integrated (one per cell).
  void cell_column(std::size_t cell, TermScratch& scratch) const;
  // Adds K_t(cell, j) into out(j) for every training row j below out's length.
  void add_cell_vector(std::size_t cell, TermScratch& scratch, std::span<double> out) const;
  // Per cell, the sum of v over the training rows in it (`out`: one per cell).
  void cell_sums(std::span<const double> v, std::span<double> out) const;
  // Per cell c, the sum over trees of w(L) x (the sum of `cell_values` over
  // L), L the leaf of c, into scratch.integrated (one per cell).
  void cell_product(std::span<const double> cell_values, TermScratch& scratch) const;
  // Adds cell_product's value at row j's cell to out(j): with per-cell sums
  // of v, out += K_t v.
  void add_cell_sums_product(std::span<const double> cell_values, TermScratch& scratch, std::span<double> out) const;
  // v <- v - (K_t v - its mean over the training rows), with `sums` the cell
  // sums of v: one pass over the rows, the mean read from the cells' counts.
  // The same pass adds the new v into `next_sums` at the cells `next_cells`
  // (another term's, so that its sums need no pass of their own) unless
  // `next_cells` is empty.
  void subtract_centred_product(std::span<const double> sums, TermScratch& scratch, std::span<double> v,
                                std::span<const std::uint32_t> next_cells = {},
                                std::span<double> next_sums = {}) const;

 private:
  TermPart() = default;
  // Puts +-w at the corners of every rectangle of grid leaf `leaf`.
  void spread(std::size_t leaf, double w, std::span<double> difference) const;
  // Adds the integrated value of each training row's cell into out.
  void add_at_rows(const TermScratch& scratch, std::span<double> out) const;

  ebm::TermGrid grid_;
  std::vector<const tree::RegTree*> trees_;
  std::vector<double> weights_;  // per grid leaf
  std::vector<std::uint32_t> row_cells_;
  std::vector<double> cell_counts_;  // training rows per cell
  std::vector<double> column_means_;
};

class TermKernel final : public Kernel {
 public:
  // The double-centred sum of `parts`, each over the same n training rows.
  static Result<TermKernel> make(std::vector<TermPart> parts, std::size_t n);

  std::size_t n_rows() const override { return n_rows_; }
  // Adds K(i, j) for every j below min(N, out's length).
  void add_row(std::size_t i, TermScratch& scratch, std::span<double> out) const;
  // As above with buffers of its own.
  void add_row(std::size_t i, std::span<double> out) const override;
  // The N x N matrix K, rows in parallel with one scratch per task.
  Result<std::vector<double>> dense(const pool::StopCheck& stop = {}) const override;

  std::span<const TermPart> parts() const { return parts_; }
  std::span<const double> column_means() const { return column_means_; }
  double grand_mean() const { return grand_mean_; }

 private:
  TermKernel() = default;

  std::vector<TermPart> parts_;
  std::vector<double> column_means_;
  std::size_t n_rows_ = 0;
  double grand_mean_ = 0.0;
};

}  // namespace kelvara::inference
