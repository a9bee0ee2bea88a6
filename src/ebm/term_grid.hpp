// The cell grid of one EBM term: each feature of the term is cut into slots by
// the thresholds or categories that the term's trees split on, every leaf of
// every tree is projected onto rectangles of slots ("boxes"), and the cell
// values come from corner differences summed once over the grid (summed-area
// tables, Crow 1984, "Summed-area tables for texture mapping").
//
//   axis 1 (C slots: its values + 2) ->        a numeric axis with k thresholds:
//   +-----+-----+-----+-----+                  slot s < k+1 holds the values with
//   |  0  |  1  |  2  |  3  |  axis-0 slot 0   exactly s thresholds at or below
//   +-----+-----+-----+-----+                  them; a categorical axis with k
//   |  4  |  5  |  6  |  7  |  axis-0 slot 1   categories: slot s < k holds
//   +-----+-----+-----+-----+                  category s, slot k every unseen
//   | ... cell = slot0 x C + slot1            category; slot k+1 of either kind
//                                              holds missing values.
//
// A one-feature term has C = 1. Shared by shape functions, term means, EBM
// training and the term kernels of EBM inference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "tree/regtree.hpp"

namespace kelvara::ebm {

// The largest grid a term may have: R x C cells.
inline constexpr std::uint64_t kMaxGridCells = std::uint64_t{1} << 24;

enum class AxisKind : std::uint8_t { Numeric, Categorical };

// One axis of a shape function: numeric with its distinct split thresholds, or
// categorical with the distinct categories its splits name, both ascending.
struct TermAxis {
  AxisKind kind = AxisKind::Numeric;
  std::vector<float> thresholds;          // numeric axes
  std::vector<std::uint32_t> categories;  // categorical axes

  std::size_t n_values() const { return kind == AxisKind::Numeric ? thresholds.size() : categories.size(); }
  std::size_t slots() const { return n_values() + 2; }
  std::size_t unseen_slot() const { return n_values(); }
  std::size_t missing_slot() const { return n_values() + 1; }
  // The slot of a value; nothing and NaN are missing. Categories are the
  // truncated codes of `tree::category_code`.
  std::size_t slot_of(std::optional<float> value) const;
  // The smallest non-negative integer that is not a category: the code that
  // stands for every unseen category when slots are sent down a tree.
  std::uint32_t unseen_code() const;
  // Whether a value of `slot` goes left at a split `node` of `tree`.
  bool slot_goes_left(const tree::RegTree& tree, const tree::Node& node, std::size_t slot) const;

  friend bool operator==(const TermAxis&, const TermAxis&) = default;
};

// A grid axis: an axis with the feature it reads.
struct Axis : TermAxis {
  std::uint32_t feature = 0;
};

// Slots [r0, r1) of axis 0 by [c0, c1) of axis 1 ([0, 1) for one feature).
struct Box {
  std::uint32_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// One tree leaf on the grid: disjoint boxes and the leaf's node in its tree.
struct Leaf {
  std::vector<Box> boxes;
  std::uint32_t node = 0;
};

class TermGrid {
 public:
  // A split node's entry in `node_leaf`.
  static constexpr std::uint32_t kSplitNode = 0xFFFFFFFFu;

  // The grid of a term's trees (in tree order) over its one or two features.
  // Refuses a grid of more than kMaxGridCells cells, naming `term`, before it
  // allocates one.
  static Result<TermGrid> make(std::span<const tree::RegTree* const> trees, std::span<const std::uint32_t> features,
                               std::size_t term);

  // The row's cell: its slots on the axes, read through `DMatrix::get`.
  std::size_t cell_of_row(const data::DMatrix& data, std::uint64_t row) const;
  std::size_t cells() const { return slots0 * slots1; }

  // Clears `out` and fills it with the R x C cell values of a corner-difference
  // array of (R + 1) x (C + 1) values: each cell is the sum of the differences
  // at or before it on both axes.
  static void integrate_into(std::size_t r, std::size_t c, std::span<const double> diff, std::vector<double>& out);
  // The (R + 1) x (C + 1) two-dimensional prefix sums of R x C cell values:
  // entry (i, j) sums the cells of axis-0 slots below i and axis-1 slots
  // below j; row 0 and column 0 are zero.
  static std::vector<double> prefix(std::span<const double> values, std::size_t r, std::size_t c);
  // The same into `out`, reusing its storage.
  static void prefix_into(std::span<const double> values, std::size_t r, std::size_t c, std::vector<double>& out);

  std::vector<Axis> axes;
  std::size_t slots0 = 0;  // R
  std::size_t slots1 = 1;  // C
  std::vector<Leaf> leaves;
  std::vector<std::size_t> tree_leaf_offsets;  // per tree, then the leaf count
  std::vector<std::uint32_t> node_leaf;        // per node of every tree: its leaf, or kSplitNode
  std::vector<std::size_t> tree_node_offsets;  // per tree, then the node-map length
};

}  // namespace kelvara::ebm
