// A small basis of one term's centred kernel columns, so that the label
// weights of every cell follow from the weights of the basis vectors alone
// instead of one solve per cell.
//
// The term's centred kernel column at cell c takes at training row j a value
// that depends on row j's cell only:
//
//   k_c = P E z_c,   z_c(c') = kappa(c, c') - mu(c')
//
// with E the rows' cell indicators (N x cells), P the centring I - 11^T/N,
// kappa the term kernel between cells and mu the kernel's column means at
// the cells. Two bases span every k_c:
//
//   by leaves  z_c = sum over trees of w(L) 1_L - mu, L the leaf of c, so
//              the vectors P E 1_L of the leaves that training rows reach and
//              P E mu, with coefficients w(L) and -1 (one per tree, plus one);
//   by cells   P E e_c' vanishes for a cell c' without training rows, so the
//              vectors P E e_c' of the cells that hold rows, with the
//              coefficients z_c(c') (one per such cell).
//
// A pair term's grid has many more cells than its trees have leaves, a main
// term trained long more leaves than cells: `make` takes the smaller basis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "inference/term_kernel.hpp"

namespace kelvara::inference {

// Sparse coefficients: value[i] at basis vector index[i].
struct BasisEntries {
  std::vector<std::uint32_t> index;
  std::vector<double> value;

  void clear() {
    index.clear();
    value.clear();
  }
};

class TermBasis {
 public:
  enum class Kind : std::uint8_t { Leaves, Cells };

  // The smaller of the two bases of `part`'s columns. Borrows the part: it
  // must outlive the basis.
  static Result<TermBasis> make(const TermPart& part);
  static Result<TermBasis> make(const TermPart& part, Kind kind);

  Kind kind() const { return kind_; }
  // The number of basis vectors.
  std::size_t size() const { return size_; }
  const TermPart& part() const { return *part_; }

  // The cells holding training rows, ascending, and their row counts.
  std::span<const std::uint32_t> occupied() const { return occupied_; }
  std::span<const double> counts() const { return counts_; }
  // Per training row, the position of its cell in `occupied`.
  std::span<const std::uint32_t> row_positions() const { return row_positions_; }
  // The basis vectors' values (before centring) at occupied cell `o`.
  std::span<const std::uint32_t> indices(std::size_t o) const;
  std::span<const double> values(std::size_t o) const;
  // Per basis vector, the mean of its values over the training rows: the
  // centring that P subtracts.
  std::span<const double> means() const { return means_; }

  // The coefficients of cell `cell`'s column on the basis, into `out`
  // (cleared first); `scratch` holds one column of the cell kernel.
  void coefficients(std::size_t cell, TermScratch& scratch, BasisEntries& out) const;

 private:
  TermBasis() = default;
  // The grid leaf of `cell` in tree `tree` when training rows reach it.
  std::uint32_t reached_leaf(std::size_t tree, std::size_t cell) const;

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  const TermPart* part_ = nullptr;
  Kind kind_ = Kind::Cells;
  std::size_t size_ = 0;
  std::vector<std::uint32_t> occupied_;
  std::vector<double> counts_;
  std::vector<std::uint32_t> row_positions_;
  std::vector<double> cell_means_;             // mu, per cell of the grid
  std::vector<std::uint32_t> leaf_index_;      // by leaves: per grid leaf, its basis vector or kNone
  std::vector<std::size_t> entry_offsets_;     // per occupied cell, then the entry count
  std::vector<std::uint32_t> entry_index_;
  std::vector<double> entry_value_;
  std::vector<double> means_;
};

}  // namespace kelvara::inference
