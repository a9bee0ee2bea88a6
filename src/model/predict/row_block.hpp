// Per-task scratch that feeds rows of a data matrix to the compact forest.
// Whole groups of 16 rows are stored lane-major as order keys: for every
// feature, the 16 keys of x and then the 16 keys of -x, so a node's `word` is
// directly the offset of the 16 keys it compares and one node visit serves 16
// rows. The rows after the last whole group (the tail) stay row-major.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "tree/compact.hpp"

namespace kelvara::model {

class RowBlock {
 public:
  enum class Variant : std::uint8_t {
    Borrowed,  // dense, NaN marker: the tail is read in place from the matrix
    Copied,    // other dense markers and sparse up to kWideColumns columns
    Wide,      // sparse and wider: no keys, cells looked up per node
  };

  // Sparse matrices with more columns skip the key slab (w x 32 keys per group).
  static constexpr std::size_t kWideColumns = 4096;
  static constexpr std::size_t kLanes = 16;

  // An empty block of the variant the matrix calls for.
  static RowBlock create(const data::DMatrix& data);
  // As `create`, but never `Wide`: rows are always readable as values.
  static RowBlock create_dense(const data::DMatrix& data);

  Variant variant() const { return variant_; }

  // Holds matrix rows start .. start + n - 1 (start + n <= the matrix's rows).
  void load(std::size_t start, std::size_t n);

  // Row i of the load as w values, missing cells NaN: any row of a `Borrowed`
  // block, a tail row of a `Copied` one; none for a `Wide` block.
  std::optional<std::span<const float>> dense_row(std::size_t i) const;

  // out[i x stride] += weight x (leaf value of tree t for row i), i < n; the
  // product is rounded before the addition.
  void accumulate(const tree::CompactForest& forest, std::size_t t, std::size_t n, std::span<float> out,
                  std::size_t stride, float weight) const;
  // Vector leaves: out[i x stride + k] += leaf[k] x weight, k < stride.
  void accumulate_vector(const tree::CompactForest& forest, std::size_t t, std::size_t n, std::span<float> out,
                         std::size_t stride, float weight) const;
  // out[i x stride] = the RegTree index of the leaf row i reaches in tree t.
  void original_leaf_ids(const tree::CompactForest& forest, std::size_t t, std::size_t n, std::span<std::uint32_t> out,
                         std::size_t stride) const;
  // out[t] = the RegTree index of the leaf row r reaches in tree t, t < m. The
  // row must be row-major (not inside a whole group of a `Copied` block).
  void original_leaf_ids_for_row(const tree::CompactForest& forest, std::size_t r, std::span<std::uint32_t> out,
                                 std::size_t m) const;

  // Walks row r through trees start .. end - 1 and calls sink(j, leaf) for
  // each tree in index order: groups of 16 consecutive trees counted from
  // `start` run in lockstep when none has a categorical node or a depth above
  // 16, the rest one by one. Same row rule as `original_leaf_ids_for_row`.
  template <class Sink>
  void walk_row(const tree::CompactForest& forest, std::size_t r, std::size_t start, std::size_t end,
                Sink&& sink) const;

 private:
  RowBlock(Variant variant, const data::DMatrix& data);

  // Calls sink(i, leaf, payload) for every row i < n, groups in order, lanes
  // 0..15, then the tail rows.
  template <class Sink>
  void walk_tree(const tree::CompactForest& forest, std::size_t t, std::size_t n, Sink&& sink) const;
  template <class Sink>
  void walk_tail(const tree::CompactForest& forest, std::uint32_t root, std::size_t n, Sink&& sink) const;

  // The leaf row i reaches from `root`, reading cells through the matrix.
  std::uint32_t walk_wide(const tree::CompactForest& forest, std::uint32_t root, std::size_t i) const;
  // The value of feature f in matrix row r, NaN when missing.
  float wide_cell(std::size_t r, std::size_t f) const;

  void load_copied(std::size_t start, std::size_t n);
  void load_borrowed(std::size_t start, std::size_t n);

  Variant variant_;
  const data::DMatrix* data_;
  std::size_t w_;
  std::size_t start_ = 0;
  std::size_t n_ = 0;
  std::size_t whole_ = 0;              // rows in whole groups (16 x groups)
  std::vector<std::uint32_t> keys_;    // groups x w x 32
  std::vector<float> tail_;            // Copied: (n mod 16) x w, missing as NaN
};

}  // namespace kelvara::model

#include "model/predict/row_block_walk.hpp"
