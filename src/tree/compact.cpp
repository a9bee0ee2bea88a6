/*
 * Flattens a list of trees into one CompactForest, tree after tree. For each tree a breadth-first
 * queue first fixes the emission order (default child first, categorical nodes left first) and
 * each node's depth; a second pass over that queue turns every node into a CNode whose children
 * are the adjacent pair at base plus a queue position. Numeric thresholds become order keys,
 * chosen so that a missing value lands on the default child. Category sets and vector leaf values
 * go into forest-wide arrays, with each tree's ranges rebased. build reserves the arrays and
 * reuses one queue and depth buffer across all trees.
 */
#include "tree/compact.hpp"

#include <fmt/format.h>

#include <bit>
#include <limits>

#include "error/invariant.hpp"

namespace kelvara::tree {
namespace {

// The feature is shifted left by 5 within a 32-bit word, which leaves 27 bits for it.
constexpr std::uint64_t kMaxSplitFeature = (std::uint64_t{1} << 27) - 1;
// The payload holds end x 4 + 3, so end must stay below 2^30 to fit 32 bits.
constexpr std::uint64_t kCategoryEndLimit = std::uint64_t{1} << 30;

// The order key of the largest float below a finite split value: "key <=
// threshold" then means "x < split_cond".
std::uint32_t key_below(float split_cond) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(split_cond);
  // For a positive value, bits - 1 is the next smaller float; for a negative one, bits + 1 is the
  // next more negative. With 1.0f the key is that of 0.99999994f, so x < 1.0 exactly when key(x)
  // <= threshold, and NaN (key 0) takes the first child, the default left.
  if (split_cond > 0.0f) return order_key(std::bit_cast<float>(bits - 1));
  if (split_cond < 0.0f) return order_key(std::bit_cast<float>(bits + 1));
  // Either zero maps to the negative denormal of least magnitude.
  return order_key(std::bit_cast<float>(0x80000001u));  // the negative float closest to 0
}

std::uint32_t narrow_index(std::uint64_t i) {
  if (i > std::numeric_limits<std::uint32_t>::max()) {
    error::broken_invariant("the trees hold more nodes than the compact forest can address");
  }
  return static_cast<std::uint32_t>(i);
}

// Appends one tree; the queue order (breadth-first, default child first) is the
// emission order, so a node's new index is base + its queue position.
void emit_tree(CompactForest& forest, const RegTree& tree, std::vector<std::uint32_t>& queue,
               std::vector<std::uint32_t>& depth) {
  const std::size_t count = tree.nodes.size();
  if (count == 0) error::broken_invariant("compact forest of a tree without nodes");
  const std::uint64_t category_base = forest.categories.size();
  forest.categories.insert(forest.categories.end(), tree.categories.begin(), tree.categories.end());
  const std::uint64_t base = forest.nodes.size();

  // Position 0 is the root; children are appended in pairs as their parents are dequeued.
  queue.assign(1, 0);
  depth.assign(1, 0);
  for (std::size_t p = 0; p < queue.size(); ++p) {
    const Node& n = tree.nodes[queue[p]];
    if (n.is_leaf()) continue;
    const bool left_first = n.default_left || n.is_categorical;
    const std::int32_t first = left_first ? n.left : n.right;
    const std::int32_t second = left_first ? n.right : n.left;
    // Capping the queue at the node count means shared or cyclic child links cannot make it grow
    // without end.
    if (first < 0 || second < 0 || static_cast<std::size_t>(first) >= count ||
        static_cast<std::size_t>(second) >= count || queue.size() + 2 > count) {
      error::broken_invariant("tree child index outside its node array");
    }
    queue.push_back(static_cast<std::uint32_t>(first));
    queue.push_back(static_cast<std::uint32_t>(second));
    depth.push_back(depth[p] + 1);
    depth.push_back(depth[p] + 1);
  }
  // Only the last index needs checking, because the indexes rise with queue position.
  narrow_index(base + queue.size() - 1);

  TreeMeta meta;
  meta.root = static_cast<std::uint32_t>(base);
  const std::size_t k = tree.size_leaf_vector;
  // The internal nodes' child pairs are enqueued in the same order as the internal nodes, so the
  // next pair sits here. For example, with an internal root, a leaf at 1 and an internal node at
  // 2, the children are at 1 and 2, then at 3 and 4.
  std::size_t next_child = 1;  // queue position of the next internal node's first child
  for (std::size_t p = 0; p < queue.size(); ++p) {
    const std::uint32_t id = queue[p];
    const Node& n = tree.nodes[id];
    CNode c{};
    meta.depth = std::max(meta.depth, depth[p]);
    if (n.is_leaf()) {
      c.word = 0;
      c.threshold = kLeafThreshold;
      // A leaf points to itself, so walk stops there and extra steps stay in place.
      c.first_child = static_cast<std::uint32_t>(base + p);
      // A tree with two or more values per leaf stores an offset into leaf_values; otherwise the
      // payload is the leaf float's bits.
      if (k >= 2) {
        const std::size_t offset = forest.leaf_values.size();
        if (offset > std::numeric_limits<std::uint32_t>::max()) {
          error::broken_invariant("leaf vectors exceed the compact encoding");
        }
        const auto values = tree.leaf_vector(id);
        if (values.size() != k) error::broken_invariant("leaf vector outside the tree's leaf values");
        forest.leaf_values.insert(forest.leaf_values.end(), values.begin(), values.end());
        c.payload = static_cast<std::uint32_t>(offset);
      } else {
        c.payload = std::bit_cast<std::uint32_t>(n.leaf_value);
      }
    } else {
      if (n.split_feature > kMaxSplitFeature) {
        error::broken_invariant(
            fmt::format("feature index {} does not fit the compact split encoding", n.split_feature));
      }
      meta.max_feature = std::max(meta.max_feature, n.split_feature);
      c.first_child = static_cast<std::uint32_t>(base + next_child);
      next_child += 2;
      if (n.is_categorical) {
        meta.has_categorical = true;
        const std::uint64_t end = n.cat_end + category_base;
        if (end >= kCategoryEndLimit) {
          error::broken_invariant("categorical set range does not fit the compact encoding");
        }
        const std::uint64_t begin = n.cat_begin + category_base;
        if (begin > end || end > forest.categories.size()) {
          error::broken_invariant("category range outside the tree's category array");
        }
        c.word = n.split_feature << 5;
        c.threshold = static_cast<std::uint32_t>(begin);
        // Bit 0 marks the node as categorical and bit 1 records default_left. Numeric nodes keep
        // payload 0 from the zeroed CNode.
        c.payload = static_cast<std::uint32_t>(end * 4 + (n.default_left ? 2 : 0) + 1);
      } else if (n.default_left) {
        c.word = n.split_feature << 5;
        c.threshold = key_below(n.split_cond);
      } else {
        // Default-right nodes compare -x against -split_cond: x >= split_cond gives a key no
        // larger than the threshold, so it takes the first child (right). NaN keys as 0 and also
        // goes right.
        c.word = (n.split_feature << 5) | kNegatedFlag;
        c.threshold = order_key(0.0f - n.split_cond);
      }
    }
    forest.nodes.push_back(c);
    forest.original_ids.push_back(id);
  }
  forest.trees.push_back(meta);
  forest.symmetric.push_back(detect_symmetric(forest.nodes, meta.root));
}

}  // namespace

CompactForest CompactForest::build(std::span<const RegTree> trees) {
  CompactForest forest;
  std::size_t total = 0;
  for (const RegTree& t : trees) total += t.nodes.size();
  forest.nodes.reserve(total);
  forest.original_ids.reserve(total);
  // One scratch queue and depth buffer serve every tree, so emit_tree allocates them at most a few
  // times.
  forest.trees.reserve(trees.size());
  forest.symmetric.reserve(trees.size());
  std::vector<std::uint32_t> queue;
  std::vector<std::uint32_t> depth;
  for (const RegTree& t : trees) emit_tree(forest, t, queue, depth);
  return forest;
}

}  // namespace kelvara::tree
