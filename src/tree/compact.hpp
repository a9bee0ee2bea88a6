// The prediction form of a model's trees: every tree flattened breadth-first
// into one array of four-word nodes, children adjacent and the default child
// first, so a numeric branch is one unsigned comparison of order keys and one
// addition, with no test for missing values or default directions. Leaves point
// to themselves, so a walk may take a fixed number of steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/compact_key.hpp"
#include "tree/regtree.hpp"
#include "tree/symmetric_table.hpp"

namespace kelvara::tree {

// word: split feature x 32, +16 when the node compares the negated value (a
// default-right numeric node); it is also the offset of the node's 16 keys in
// a row block's per-feature slab. Leaves: word 0, threshold kLeafThreshold,
// first_child the node itself, payload the leaf value bits (scalar tree) or
// the offset of the leaf's run in `leaf_values` (vector tree). Categorical
// nodes: threshold = start of the category range, payload = range end x 4 +
// 2 x default_left + 1.
struct CNode {
  std::uint32_t word;
  std::uint32_t threshold;
  std::uint32_t first_child;
  std::uint32_t payload;
};
static_assert(sizeof(CNode) == 16);

inline constexpr std::uint32_t kNegatedFlag = 16;

inline std::uint32_t split_feature_of(const CNode& n) { return n.word >> 5; }
inline bool is_categorical_node(const CNode& n) { return (n.payload & 1u) != 0; }
inline bool compares_negated(const CNode& n) { return (n.word & kNegatedFlag) != 0; }

struct TreeMeta {
  std::uint32_t root = 0;         // index of the tree's root in `nodes`
  std::uint32_t depth = 0;        // the largest node depth (root 0)
  std::uint32_t max_feature = 0;  // largest split feature (0 for a single leaf)
  bool has_categorical = false;
};

struct CompactForest {
  std::vector<CNode> nodes;
  std::vector<std::uint32_t> original_ids;  // per node: its index in its RegTree
  std::vector<std::uint32_t> categories;    // every tree's sets, rebased
  std::vector<float> leaf_values;           // leaf vectors of vector trees
  std::vector<TreeMeta> trees;
  std::vector<std::optional<SymmetricTree>> symmetric;  // per tree

  // Flattens checked trees. Encodings that do not fit (excluded by the model
  // check) are broken invariants.
  static CompactForest build(std::span<const RegTree> trees);

  // The node a value of the node's feature leads to from a categorical node:
  // missing (NaN) follows the default side, other values go first exactly
  // when their category is in the node's set.
  std::uint32_t categorical_step(const CNode& n, float x) const {
    if (x != x) return n.first_child + ((n.payload & 2u) ? 0u : 1u);
    const std::span<const std::uint32_t> set(categories.data() + n.threshold, (n.payload >> 2) - n.threshold);
    return n.first_child + (contains_category(set, category_code(x)) ? 0u : 1u);
  }

  // One step of the node rule for value x (NaN when missing) at a non-leaf.
  std::uint32_t step(const CNode& n, float x) const {
    if (is_categorical_node(n)) return categorical_step(n, x);
    const std::uint32_t key = compares_negated(n) ? order_key(0.0f - x) : order_key(x);
    return n.first_child + (key > n.threshold ? 1u : 0u);
  }

  // The leaf reached from `root` when `value(f)` gives feature f's value (NaN
  // when missing).
  template <class Value>
  std::uint32_t walk(std::uint32_t root, Value&& value) const {
    std::uint32_t c = root;
    for (;;) {
      const CNode& n = nodes[c];
      if (n.first_child == c) return c;
      c = step(n, value(split_feature_of(n)));
    }
  }
};

}  // namespace kelvara::tree
