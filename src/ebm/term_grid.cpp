/*
 * Builds a term's slot grid and projects its trees onto it. `build_axis` collects, per feature,
 * its split thresholds or, once any split on it is categorical, its split categories, sorted and
 * deduplicated. `make` refuses an oversized grid before allocating, then `project_tree` walks each
 * tree carrying per axis the mask of slots that can still reach the node. It cuts the mask at
 * every split with `slot_goes_left` and emits each leaf's surviving slots as boxes. `node_leaf`
 * and the offset arrays record, tree by tree, where each node's leaf lands; the static helpers
 * convert between cell values and (R + 1) x (C + 1) prefix or corner-difference arrays.
 */
#include "ebm/term_grid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "data/sort.hpp"
#include "error/alloc.hpp"
#include "error/invariant.hpp"

namespace kelvara::ebm {
namespace {

std::span<const std::uint32_t> node_categories(const tree::RegTree& tree, const tree::Node& node) {
  // The node's half-open range is checked before slicing, since a subspan past the array's end is
  // undefined behaviour.
  if (node.cat_begin > node.cat_end || node.cat_end > tree.categories.size()) {
    error::broken_invariant("category range outside the tree's category array");
  }
  return std::span<const std::uint32_t>(tree.categories).subspan(node.cat_begin, node.cat_end - node.cat_begin);
}

Axis build_axis(std::span<const tree::RegTree* const> trees, std::uint32_t feature) {
  Axis axis;
  axis.feature = feature;
  for (const tree::RegTree* t : trees) {
    for (const tree::Node& node : t->nodes) {
      // The kind is settled in a first pass: one categorical split on the feature makes the whole
      // axis categorical, and the second pass then collects only categorical splits' sets.
      if (!node.is_leaf() && node.split_feature == feature && node.is_categorical) axis.kind = AxisKind::Categorical;
    }
  }
  for (const tree::RegTree* t : trees) {
    for (const tree::Node& node : t->nodes) {
      if (node.is_leaf() || node.split_feature != feature) continue;
      if (axis.kind == AxisKind::Numeric) {
        axis.thresholds.push_back(node.split_cond);
      } else if (node.is_categorical) {
        const auto set = node_categories(*t, node);
        axis.categories.insert(axis.categories.end(), set.begin(), set.end());
      }
    }
  }
  // Sorted ascending so that slot_of's upper_bound counts thresholds; the same threshold split on
  // by several trees is kept once.
  std::sort(axis.thresholds.begin(), axis.thresholds.end(), data::total_less);
  axis.thresholds.erase(std::unique(axis.thresholds.begin(), axis.thresholds.end()), axis.thresholds.end());
  std::sort(axis.categories.begin(), axis.categories.end());
  axis.categories.erase(std::unique(axis.categories.begin(), axis.categories.end()), axis.categories.end());
  return axis;
}

// Runs of allowed slots, as half-open ranges in ascending order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(const std::vector<char>& allowed) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto n = static_cast<std::uint32_t>(allowed.size());
  // Example: allowed {1, 1, 0, 1} gives [0, 2) and [3, 4); an all-zero mask gives no runs.
  for (std::uint32_t s = 0; s < n;) {
    if (!allowed[s]) {
      ++s;
      continue;
    }
    std::uint32_t e = s;
    while (e < n && allowed[e]) ++e;
    out.emplace_back(s, e);
    s = e;
  }
  return out;
}

// A pending node with, per axis, a mask of the slots whose values can reach it; slots1 has one
// entry for a one-feature term.
struct Visit {
  std::size_t node;
  std::vector<char> slots0;
  std::vector<char> slots1;
};

// Walks one tree depth first, left subtree first, appending its leaves.
void project_tree(const tree::RegTree& tree, TermGrid& grid) {
  const std::size_t base = grid.node_leaf.size();
  // Nodes of this tree map into node_leaf from `base`; only leaves the walk reaches are
  // overwritten, so split nodes keep kSplitNode.
  grid.node_leaf.resize(base + tree.nodes.size(), TermGrid::kSplitNode);
  std::vector<Visit> stack;
  // The root is reachable from every slot on both axes.
  stack.push_back(Visit{0, std::vector<char>(grid.slots0, 1), std::vector<char>(grid.slots1, 1)});
  while (!stack.empty()) {
    Visit v = std::move(stack.back());
    stack.pop_back();
    if (v.node >= tree.nodes.size()) error::broken_invariant("tree child index outside the node array");
    const tree::Node& node = tree.nodes[v.node];
    if (node.is_leaf()) {
      Leaf leaf;
      leaf.node = static_cast<std::uint32_t>(v.node);
      const auto rows = runs(v.slots0);
      const auto cols = runs(v.slots1);
      // A leaf's reachable set is a product of the two masks, so crossing each axis's runs tiles
      // it with disjoint boxes: runs [0, 2) and [3, 5) by [0, 1) give two boxes.
      for (const auto& [r0, r1] : rows) {
        for (const auto& [c0, c1] : cols) leaf.boxes.push_back(Box{r0, r1, c0, c1});
      }
      // Leaves are numbered across the whole grid, in the order the walks reach them.
      grid.node_leaf[base + v.node] = static_cast<std::uint32_t>(grid.leaves.size());
      grid.leaves.push_back(std::move(leaf));
      continue;
    }
    std::size_t a = 0;
    while (a < grid.axes.size() && grid.axes[a].feature != node.split_feature) ++a;
    if (a == grid.axes.size()) error::broken_invariant("a term tree splits outside its term's features");
    Visit left{static_cast<std::size_t>(node.left), v.slots0, v.slots1};
    // Both children start with the parent's masks (the left by copy, the right by move); the loop
    // below clears each slot from the side it does not go to.
    Visit right{static_cast<std::size_t>(node.right), std::move(v.slots0), std::move(v.slots1)};
    // Only the split axis's mask changes; the other axis passes through unchanged.
    std::vector<char>& on_left = a == 0 ? left.slots0 : left.slots1;
    std::vector<char>& on_right = a == 0 ? right.slots0 : right.slots1;
    for (std::size_t s = 0; s < on_left.size(); ++s) {
      // A slot already cut off higher up stays off on both sides.
      if (!on_left[s]) continue;
      if (grid.axes[a].slot_goes_left(tree, node, s)) {
        on_right[s] = 0;
      } else {
        on_left[s] = 0;
      }
    }
    // The right child waits below the left one, so the left subtree comes first.
    stack.push_back(std::move(right));
    stack.push_back(std::move(left));
  }
}

}  // namespace

std::size_t TermAxis::slot_of(std::optional<float> value) const {
  if (!value || std::isnan(*value)) return missing_slot();
  if (kind == AxisKind::Numeric) {
    // upper_bound counts the thresholds at or below the value: with thresholds {1, 3}, 3 gives
    // slot 2 and 0.5 gives slot 0.
    return static_cast<std::size_t>(std::upper_bound(thresholds.begin(), thresholds.end(), *value) -
                                    thresholds.begin());
  }
  const std::uint32_t code = tree::category_code(*value);
  const auto it = std::lower_bound(categories.begin(), categories.end(), code);
  if (it != categories.end() && *it == code) return static_cast<std::size_t>(it - categories.begin());
  // A category that no split on this axis names falls into the shared unseen slot.
  return unseen_slot();
}

std::uint32_t TermAxis::unseen_code() const {
  std::uint32_t code = 0;
  for (const std::uint32_t c : categories) {
    // Stops at the first gap from 0 in the sorted categories: {0, 1, 3} gives 2, {1, 2} gives 0,
    // no categories gives 0.
    if (c != code) break;
    ++code;
  }
  return code;
}

bool TermAxis::slot_goes_left(const tree::RegTree& tree, const tree::Node& node, std::size_t slot) const {
  // Missing values follow the split's default direction.
  if (slot == missing_slot()) return node.default_left;
  if (kind == AxisKind::Numeric) {
    // A numeric slot is represented by its lowest value, minus infinity for slot 0, otherwise
    // threshold s - 1, which upper_bound places in slot s. Since the axis holds every threshold
    // its numeric splits use, the whole slot lies on one side of each such split.
    const float value = slot == 0 ? -std::numeric_limits<float>::infinity() : thresholds[slot - 1];
    if (node.is_categorical) return tree::contains_category(node_categories(tree, node), tree::category_code(value));
    return value < node.split_cond;
  }
  // The unseen slot sends unseen_code, a code no categorical split on this axis names, so it goes
  // wherever categories outside every split's set go.
  const std::uint32_t code = slot < categories.size() ? categories[slot] : unseen_code();
  if (node.is_categorical) return tree::contains_category(node_categories(tree, node), code);
  // A numeric split on a categorical axis compares the category code, as a float, with the split
  // condition.
  return static_cast<float>(code) < node.split_cond;
}

Result<TermGrid> TermGrid::make(std::span<const tree::RegTree* const> trees, std::span<const std::uint32_t> features,
                                std::size_t term) try {
  if (features.empty() || features.size() > 2) error::broken_invariant("a term has one or two features");
  TermGrid grid;
  for (const std::uint32_t f : features) grid.axes.push_back(build_axis(trees, f));
  const std::uint64_t r = grid.axes[0].slots();
  const std::uint64_t c = grid.axes.size() == 2 ? grid.axes[1].slots() : 1;
  // Compares r with kMaxGridCells / c instead of r * c with the limit, so the test cannot
  // overflow: r = 3, c = 4 tests 3 > 2^24 / 4.
  if (c != 0 && r > kMaxGridCells / c) {
    return fail(error::IncompatibleModel{
        "term", fmt::format("term {} has a {} x {} grid, more than {} cells", term, r, c, kMaxGridCells)});
  }
  grid.slots0 = r;
  grid.slots1 = c;
  // Offsets are pushed before each tree and once after the last, so tree t owns leaves
  // [tree_leaf_offsets[t], tree_leaf_offsets[t + 1]) and, likewise, its node range.
  for (const tree::RegTree* t : trees) {
    grid.tree_leaf_offsets.push_back(grid.leaves.size());
    grid.tree_node_offsets.push_back(grid.node_leaf.size());
    project_tree(*t, grid);
  }
  grid.tree_leaf_offsets.push_back(grid.leaves.size());
  grid.tree_node_offsets.push_back(grid.node_leaf.size());
  return grid;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

std::size_t TermGrid::cell_of_row(const data::DMatrix& data, std::uint64_t row) const {
  std::size_t cell = axes[0].slot_of(data.get(row, axes[0].feature));
  // The cell is slot0 * C + slot1, the same layout that TermShape::cell uses.
  if (axes.size() == 2) cell = cell * slots1 + axes[1].slot_of(data.get(row, axes[1].feature));
  return cell;
}

void TermGrid::integrate_into(std::size_t r, std::size_t c, std::span<const double> diff, std::vector<double>& out) {
  if (diff.size() < (r + 1) * (c + 1)) error::broken_invariant("a corner-difference array of (R + 1) x (C + 1)");
  out.clear();
  out.resize(r * c);
  for (std::size_t i = 0; i < r; ++i) {
    const double* d = diff.data() + i * (c + 1);
    double* row = out.data() + i * c;
    const double* above = i == 0 ? nullptr : out.data() + (i - 1) * c;
    double run = 0.0;
    for (std::size_t j = 0; j < c; ++j) {
      // run sums along the row, and adding the cell above sums down the columns, so cell (i, j)
      // totals diff over rows 0..i and columns 0..j. Example: +v at (0, 0) and (1, 1) with -v at
      // (0, 1) and (1, 0) integrates to v at (0, 0) and 0 elsewhere.
      run += d[j];
      row[j] = above == nullptr ? run : run + above[j];
    }
  }
}

std::vector<double> TermGrid::prefix(std::span<const double> values, std::size_t r, std::size_t c) {
  std::vector<double> out;
  prefix_into(values, r, c, out);
  return out;
}

void TermGrid::prefix_into(std::span<const double> values, std::size_t r, std::size_t c, std::vector<double>& out) {
  if (values.size() < r * c) error::broken_invariant("cell values of R x C");
  // Zero-filled first, which leaves row 0 and column 0 at zero as the loop never writes them.
  out.assign((r + 1) * (c + 1), 0.0);
  for (std::size_t i = 1; i <= r; ++i) {
    for (std::size_t j = 1; j <= c; ++j) {
      // Inclusion-exclusion: the entries above and to the left both include the upper-left block,
      // so it is subtracted once; one value 5 at cell (0, 0) makes every entry from (1, 1) down
      // and right equal 5.
      out[i * (c + 1) + j] = values[(i - 1) * c + (j - 1)] + out[(i - 1) * (c + 1) + j] + out[i * (c + 1) + j - 1] -
                             out[(i - 1) * (c + 1) + j - 1];
    }
  }
}

}  // namespace kelvara::ebm
