// The leaf co-membership kernel of a Boulevard model over its fitting rows:
// K(i, j) = sum over trees t of w(leaf_t(i)) [leaf_t(i) = leaf_t(j)], with
// w(leaf) = 1 / ((reg_lambda / subsample + n_leaf) x T) for the n_leaf
// fitting rows reaching the leaf, T the tree count.
//
// Leaves are numbered globally over the trees in model order and, within a
// tree, over its leaf nodes in node order. Each leaf keeps the ascending list
// of its fitting rows, so a row of K costs the sizes of its leaves, not n.
//
//   row_leaves (n x T):    row i -> [ g(i, 0)  g(i, 1) ... g(i, T-1) ]
//   leaf_rows (CSR):       leaf g -> rows[row_offsets[g] .. row_offsets[g+1])
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "inference/boulevard/kernel.hpp"
#include "model/boulevard_info.hpp"
#include "model/model.hpp"
#include "model/predict/arrays.hpp"

namespace kelvara::inference {

class LeafKernel final : public Kernel {
 public:
  // From the node every fitting row reaches in every tree (`leaves`, rows x
  // trees, as leaf prediction returns them). Fails with invalid data of
  // `train` when a leaf is reached by fewer fitting rows than its cover.
  static Result<LeafKernel> build(const model::BoostedModel& model, const model::BoulevardInfo& record,
                                  const model::LeafArray& leaves);

  std::size_t n_rows() const override { return n_rows_; }
  std::size_t n_trees() const { return n_trees_; }
  std::size_t n_leaves() const { return weights_.size(); }
  void add_row(std::size_t i, std::span<double> out) const override;
  // Adds k(x) of an outside row into `out` (n values), given the node it
  // reaches in every tree (one node index per tree, in tree order).
  void add_cross(std::span<const std::uint32_t> nodes, std::span<double> out) const;

  std::span<const double> leaf_weights() const { return weights_; }
  // The global leaf of every fitting row in every tree, n x T row-major.
  std::span<const std::uint32_t> row_leaves() const { return row_leaves_; }
  // The global leaf of each tree's node for an outside row (one node per tree).
  void global_leaves(std::span<const std::uint32_t> nodes, std::span<std::uint32_t> out) const;

 private:
  LeafKernel() = default;
  void add_leaves(const std::uint32_t* leaves, std::span<double> out) const;

  std::size_t n_rows_ = 0;
  std::size_t n_trees_ = 0;
  std::vector<std::size_t> tree_leaf_offsets_;  // T + 1
  std::vector<std::size_t> node_offsets_;       // T + 1, into node_leaf_
  std::vector<std::uint32_t> node_leaf_;        // global leaf of each node, all ones for a split
  std::vector<std::uint32_t> row_leaves_;       // n x T
  std::vector<double> weights_;                 // per global leaf
  std::vector<std::size_t> row_offsets_;        // L + 1
  std::vector<std::uint32_t> leaf_rows_;        // n x T
};

}  // namespace kelvara::inference
