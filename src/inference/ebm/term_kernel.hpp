// The kernel of one Boulevard EBM stage over its training rows. Every round r
// of the stage fits its trees' leaves jointly (ebm/round_ridge.hpp), which
// maps the round's residual by P_r = L_r H_r^-1 L_r^T, L_r the centred leaf
// indicators of the round's trees over the training rows and
// H_r = L_r^T L_r + lambda I; the stage's limit is a kernel ridge regression
// with the kernel
//
//   K = (1/R) sum over rounds of P_r,  K(x, x') = (1/R) sum_r l_r(x)^T H_r^-1 l_r(x'),
//
// l_r(x) the round's leaves that x reaches (one per tree) less the leaves'
// shares of the training rows. A leaf is a union of a term's grid cells, so a
// point enters the kernel through its cell in every term only: K factors
// through the terms' cells, K = Phi W Phi^T, with Phi the rows' centred
// basis indicators and W a matrix over the basis (ebm_stage.hpp).
//
// Each term picks the smaller of two bases spanning its cells' indicators:
//
//   cells    one vector per grid cell; a cell reaches one leaf per round
//   leaves   one vector per leaf of the term's trees; a cell's indicator is
//            the sum of the leaves it lies in, one per round
//
// A main term's grid is cut only where its trees split, so after many rounds
// it has fewer cells than its trees have leaves; a pair's grid is the product
// of two such axes, with far more cells than leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "ebm/round_ridge.hpp"
#include "ebm/term_grid.hpp"
#include "error/error.hpp"
#include "model/ebm_info.hpp"
#include "model/model.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

enum class BasisKind : std::uint8_t { Cells, Leaves };

// One term of a stage over the training rows: its grid, the cell of every
// training row and the term's basis.
class TermPart {
 public:
  // The part of term `term` over the training rows `train`. Fails with
  // invalid data of `train` when a leaf is reached by fewer of these rows
  // than its cover (the rows it was grown on), and with the grid's refusal
  // when the term's grid is too large.
  static Result<TermPart> build(const model::BoostedModel& model, const model::EbmInfo& record, std::size_t term,
                                const data::DMatrix& train);

  std::size_t n_rows() const { return row_cells_.size(); }
  std::size_t cells() const { return grid_.cells(); }
  // The term's trees: one per round of its stage.
  std::size_t n_trees() const { return trees_.size(); }
  const ebm::TermGrid& grid() const { return grid_; }
  std::span<const std::uint32_t> row_cells() const { return row_cells_; }
  std::span<const double> cell_counts() const { return cell_counts_; }

  // The grid leaf that cell `cell` reaches in the term's tree `tree`.
  std::uint32_t leaf_of_cell(std::size_t tree, std::size_t cell) const;
  // A grid leaf's number among its tree's leaves (node order, as a round
  // numbers them) and its tree's leaf count.
  std::uint32_t leaf_rank(std::size_t leaf) const { return leaf_ranks_[leaf]; }
  std::size_t tree_leaves(std::size_t tree) const {
    return grid_.tree_leaf_offsets[tree + 1] - grid_.tree_leaf_offsets[tree];
  }
  // Per cell of the grid, the number of the leaf it reaches in tree `tree`.
  void cell_ranks(std::size_t tree, std::span<std::uint32_t> out) const;

  // The smaller basis, or the one asked for.
  void choose_basis();
  void set_basis(BasisKind kind) { basis_ = kind; }
  BasisKind basis() const { return basis_; }
  std::size_t basis_size() const { return basis_ == BasisKind::Cells ? grid_.cells() : grid_.leaves.size(); }
  // The basis vectors a point in `cell` has a one in, into `out` (cleared
  // first): the cell, or its grid leaf in every tree.
  void basis_entries(std::size_t cell, std::vector<std::uint32_t>& out) const;
  // Per basis vector, the number of training rows with a one in it.
  std::span<const double> basis_counts() const {
    return basis_ == BasisKind::Cells ? std::span<const double>(cell_counts_) : std::span<const double>(leaf_counts_);
  }
  // The basis entries of every cell that holds training rows, as compressed
  // rows over the cells (a cell without rows has none).
  struct CellEntries {
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> entries;
    std::span<const std::uint32_t> of(std::size_t cell) const {
      return std::span<const std::uint32_t>(entries).subspan(offsets[cell], offsets[cell + 1] - offsets[cell]);
    }
  };
  CellEntries occupied_entries() const;

 private:
  TermPart() = default;

  ebm::TermGrid grid_;
  std::vector<const tree::RegTree*> trees_;
  std::vector<std::uint32_t> row_cells_;
  std::vector<double> cell_counts_;  // training rows per cell
  std::vector<double> leaf_counts_;  // training rows per grid leaf
  std::vector<std::uint32_t> leaf_ranks_;
  BasisKind basis_ = BasisKind::Cells;
};

// One round of a stage as the kernel reads it: its leaves' offsets per part
// (then D_r), H_r^-1 and the leaves' shares of the training rows, n_a / N.
struct RoundInverse {
  std::size_t round = 0;
  std::span<const std::size_t> offsets;
  std::vector<double> inverse;        // D_r x D_r
  std::vector<double> shares;         // D_r
  std::vector<double> solved_shares;  // H_r^-1 shares

  // h = H_r^-1 l_r(x) for a point reaching `leaves` (one per part), into
  // `out` (D_r values); returns the shares' part of every l_r^T h, shares . h.
  double solve_point(std::span<const std::uint32_t> leaves, std::span<double> out) const;
  // l_r(x')^T h for a point x' reaching `leaves`: the round's share of K(x, x').
  static double dot_point(std::span<const double> solved, double shared, std::span<const std::uint32_t> leaves);
};

using RoundVisitor = std::function<Status(const RoundInverse&)>;

// A stage's parts and rounds, from which every round's H_r is rebuilt on the
// training rows exactly as training fitted it.
class TermKernel {
 public:
  // From the stage's parts, in stage order, each with one tree per round.
  static Result<TermKernel> make(std::vector<TermPart> parts, std::size_t rounds, double lambda);

  std::span<const TermPart> parts() const { return parts_; }
  std::span<TermPart> parts() { return parts_; }
  std::size_t rounds() const { return rounds_; }
  std::size_t n_rows() const { return n_rows_; }
  // Round r's leaf offsets, one per part and then its leaf count D_r.
  std::span<const std::size_t> offsets(std::size_t r) const;
  // The round leaves of a point with `cells` (one per part) in round r.
  void point_leaves(std::size_t r, std::span<const std::size_t> cells, std::span<std::uint32_t> out) const;

  // Calls `visit` with every round in order, its H_r built from the
  // training rows' leaves (one pass over the rows per round). Ends with the
  // visitor's first error, or the stopped error once `stop`, asked between
  // rounds, answers true.
  Status each_round(const RoundVisitor& visit, const pool::StopCheck& stop = {}) const;

 private:
  TermKernel() = default;

  std::vector<TermPart> parts_;
  std::size_t rounds_ = 0;
  std::size_t n_rows_ = 0;
  double lambda_ = 0.0;
  std::vector<std::size_t> offsets_;  // per round, parts + 1 entries
};

}  // namespace kelvara::inference
