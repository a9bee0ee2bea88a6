/*
 * Implements regression trees kept as a flat node array, with children named by index and -1 for
 * no child. `expand` grows a tree by turning a node into a split and appending its two children as
 * new leaves. Categorical sets go into one shared `categories` array that each node addresses by
 * its [cat_begin, cat_end) range, and vector leaves take `size_leaf_vector` floats per node in
 * `leaf_vectors`. `goes_left` decides one step of a walk. `structural_fault` validates a loaded
 * tree in stages: node fields and bounds first, then linear leaves and leaf vectors, and last a
 * reachability walk that relies on those bounds.
 */
#include "tree/regtree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "data/dmatrix.hpp"

namespace kelvara::tree {
namespace {

// A GCC vector extension of four 32-bit lanes; comparing two of them gives each lane all ones on a
// match and zero otherwise.
typedef std::uint32_t u32x4 __attribute__((vector_size(16)));

// Copies through memcpy, so `p` needs no 16-byte alignment.
u32x4 load4(const std::uint32_t* p) {
  u32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool all_finite(const Node& n) {
  return std::isfinite(n.sum_hess) && std::isfinite(n.leaf_value) && std::isfinite(n.split_cond) &&
         std::isfinite(n.split_gain);
}

// Checks the compressed-row layout: one offset per node plus one, starting at 0, ending at both
// array sizes and never decreasing. It also requires finite values, no terms on an internal node
// and features below `n_features`.
bool linear_leaves_valid(const LinearLeaves& lin, const std::vector<Node>& nodes, std::size_t n_features) {
  if (lin.offsets.size() != lin.intercepts.size() + 1) return false;
  // The line above guarantees at least one offset for front(); the offsets[n + 1] reads further
  // down rest on intercepts matching the node count.
  if (lin.offsets.front() != 0) return false;
  if (lin.offsets.back() != lin.features.size() || lin.offsets.back() != lin.coeffs.size()) return false;
  for (std::size_t i = 1; i < lin.offsets.size(); ++i) {
    if (lin.offsets[i] < lin.offsets[i - 1]) return false;
  }
  for (double v : lin.intercepts) {
    if (!std::isfinite(v)) return false;
  }
  for (double v : lin.coeffs) {
    if (!std::isfinite(v)) return false;
  }
  if (lin.intercepts.size() != nodes.size()) return false;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (!nodes[n].is_leaf() && lin.offsets[n] != lin.offsets[n + 1]) return false;
  }
  for (std::uint32_t f : lin.features) {
    if (f >= n_features) return false;
  }
  return true;
}

// Every node reached exactly once from the root: no cycle, no shared child.
// The nodes left unreached must be exactly the tree's recorded pruned slots,
// each a leaf (so no node points to it). Child indices were bounded by the
// earlier steps.
std::optional<std::string> tree_shape_fault(const std::vector<Node>& nodes, std::size_t num_deleted) {
  std::vector<bool> seen(nodes.size(), false);
  // The root counts as seen from the start, so any edge into node 0 is caught as a cycle.
  seen[0] = true;
  std::vector<std::size_t> stack{0};
  std::size_t visited = 1;
  while (!stack.empty()) {
    const std::size_t n = stack.back();
    stack.pop_back();
    const Node& node = nodes[n];
    // Only a node with both children -1 is a leaf; structural_fault has already rejected a node
    // with exactly one.
    if (node.left == -1 && node.right == -1) continue;
    for (const std::int32_t c : {node.right, node.left}) {
      const auto child = static_cast<std::size_t>(c);
      if (child == 0) return fmt::format("node {} points back to the root", n);
      if (seen[child]) return fmt::format("node {} has two parents", child);
      seen[child] = true;
      ++visited;
      stack.push_back(child);
    }
  }
  // With 7 nodes, 5 reached and 2 pruned recorded, the counts agree and both unreached slots must
  // be leaves.
  if (num_deleted == nodes.size() - visited) {
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (!seen[n] && (nodes[n].left != -1 || nodes[n].right != -1)) {
        return fmt::format("node {} is unreachable from the root and is not a pruned leaf", n);
      }
    }
    return std::nullopt;
  }
  if (num_deleted == 0) {
    // Some node is unreached here because the counts differ, so this scan stops inside the array.
    std::size_t n = 0;
    while (seen[n]) ++n;
    return fmt::format("node {} is unreachable from the root", n);
  }
  return fmt::format("the tree records {} pruned nodes, but {} nodes are unreachable from the root", num_deleted,
                     nodes.size() - visited);
}

}  // namespace

bool contains_category(std::span<const std::uint32_t> set, std::uint32_t code) {
  const std::uint32_t* p = set.data();
  const std::size_t n = set.size();
  std::size_t i = 0;
  const u32x4 key = {code, code, code, code};
  // Sixteen codes are tested per pass by four vector compares whose results are OR'd together; the
  // rest are checked one by one, so 20 codes take one pass and 4 single checks.
  for (; i + 16 <= n; i += 16) {
    const u32x4 hit =
        (load4(p + i) == key) | (load4(p + i + 4) == key) | (load4(p + i + 8) == key) | (load4(p + i + 12) == key);
    if ((hit[0] | hit[1] | hit[2] | hit[3]) != 0) return true;
  }
  for (; i < n; ++i) {
    if (p[i] == code) return true;
  }
  return false;
}

// A one-node tree; a vector tree gets `size_leaf_vector` zeros for that node.
RegTree RegTree::single_leaf(float leaf_value, float sum_hess, std::size_t size_leaf_vector) {
  RegTree tree;
  Node root;
  root.leaf_value = leaf_value;
  root.sum_hess = sum_hess;
  tree.nodes.push_back(root);
  tree.size_leaf_vector = size_leaf_vector;
  if (size_leaf_vector >= 2) tree.leaf_vectors.assign(size_leaf_vector, 0.0f);
  return tree;
}

// A missing value follows `default_left` for both kinds of split. A numeric value goes left only
// when it is strictly below the threshold, so with split_cond 2.5 the value 2.5 goes right. A
// categorical value goes left when its code is in the node's set.
bool RegTree::goes_left(std::span<const std::uint32_t> categories, const Node& node, std::optional<float> x) {
  if (node.is_categorical) {
    if (node.cat_begin > node.cat_end || node.cat_end > categories.size()) {
      error::broken_invariant("category range outside the tree's category array");
    }
    if (!x) return node.default_left;
    return contains_category(categories.subspan(node.cat_begin, node.cat_end - node.cat_begin), category_code(*x));
  }
  if (!x) return node.default_left;
  return *x < node.split_cond;
}

float RegTree::predict_row(const data::DMatrix& matrix, std::uint64_t row) const {
  return predict_row([&](std::uint32_t f) { return matrix.get(row, f); });
}

// New children always take the next two indices, m and m + 1, so a parent's index is below its
// children's. A categorical split copies its codes onto the end of `categories` and records their
// range; a numeric split stores its threshold.
std::pair<std::uint32_t, std::uint32_t> RegTree::expand(std::size_t n, const NodeSplit& split, float left_value,
                                                        float left_hess, float right_value, float right_hess) {
  const std::size_t m = nodes.size();
  if (n >= m) error::broken_invariant("expand of a node outside the tree");
  // m + 1 is the right child's index and must fit the signed 32-bit child field.
  if (m + 1 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    error::broken_invariant("tree outgrows its 32-bit child indices");
  }
  Node& node = nodes[n];
  if (const auto* codes = std::get_if<std::span<const std::uint32_t>>(&split.condition)) {
    if (categories.size() + codes->size() > std::numeric_limits<std::uint32_t>::max()) {
      error::broken_invariant("category sets outgrow their 32-bit ranges");
    }
    node.is_categorical = true;
    node.cat_begin = static_cast<std::uint32_t>(categories.size());
    categories.insert(categories.end(), codes->begin(), codes->end());
    node.cat_end = static_cast<std::uint32_t>(categories.size());
  } else {
    node.split_cond = std::get<float>(split.condition);
  }
  node.split_feature = split.feature;
  node.default_left = split.default_left;
  node.left = static_cast<std::int32_t>(m);
  node.right = static_cast<std::int32_t>(m + 1);

  Node left_leaf;
  left_leaf.leaf_value = left_value;
  left_leaf.sum_hess = left_hess;
  Node right_leaf;
  right_leaf.leaf_value = right_value;
  right_leaf.sum_hess = right_hess;
  nodes.push_back(left_leaf);
  nodes.push_back(right_leaf);
  // Vector leaves grow to k x (m + 2) floats, with the two new nodes zero-filled.
  if (size_leaf_vector >= 2) leaf_vectors.resize(size_leaf_vector * (m + 2), 0.0f);
  return {static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(m + 1)};
}

// Scales the values and leaf vectors of leaves only; linear intercepts and coefficients are all
// scaled in double, including the zero intercepts of internal nodes.
void RegTree::scale_leaves(float f) {
  const std::size_t k = size_leaf_vector;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (!nodes[n].is_leaf()) continue;
    nodes[n].leaf_value *= f;
    if (k >= 2) {
      for (std::size_t j = n * k; j < n * k + k; ++j) leaf_vectors[j] *= f;
    }
  }
  if (linear) {
    const double wide = static_cast<double>(f);
    for (double& v : linear->intercepts) v *= wide;
    for (double& v : linear->coeffs) v *= wide;
  }
}

// Returns the first fault found as a message, and nothing when the tree passes. Child indices are
// bounded in the node loop before `tree_shape_fault` follows them, so that order must stay.
std::optional<std::string> RegTree::structural_fault(std::size_t n_features) const {
  const std::size_t count = nodes.size();
  if (count == 0) return "the tree has no nodes";
  const bool vector_tree = size_leaf_vector >= 2;
  for (std::size_t i = 0; i < count; ++i) {
    const Node& node = nodes[i];
    if (!all_finite(node)) return fmt::format("node {} holds a value that is not finite", i);
    const bool internal = node.left != -1 || node.right != -1;
    if (internal) {
      if (node.left < 0 || node.right < 0) return fmt::format("node {} has only one child", i);
      if (node.split_feature >= n_features) {
        return fmt::format("node {} splits on feature {} of a model with {} features", i, node.split_feature,
                           n_features);
      }
      if (static_cast<std::size_t>(node.left) >= count || static_cast<std::size_t>(node.right) >= count) {
        return fmt::format("node {} has a child index outside the tree's {} nodes", i, count);
      }
    }
    // Category ranges are checked on every categorical internal node and, in scalar trees, on
    // categorical leaves too.
    if (node.is_categorical && (internal || !vector_tree)) {
      if (!(node.cat_begin < node.cat_end && node.cat_end <= categories.size())) {
        return fmt::format("node {} has an empty or out-of-range category set", i);
      }
    }
  }
  if (linear && !linear_leaves_valid(*linear, nodes, n_features)) return "its linear leaves are malformed";
  if (vector_tree) {
    // The division guards the product against overflow before it is compared.
    if (count > std::numeric_limits<std::size_t>::max() / size_leaf_vector ||
        count * size_leaf_vector != leaf_vectors.size()) {
      return fmt::format("its leaf vectors do not hold {} values per node", size_leaf_vector);
    }
    for (float v : leaf_vectors) {
      if (!std::isfinite(v)) return "a leaf vector holds a value that is not finite";
    }
  }
  if (size_leaf_vector == 0 && !leaf_vectors.empty()) return "a scalar tree holds leaf vectors";
  // A leaf vector needs two values or more; size 0 means scalar leaves.
  if (size_leaf_vector == 1) return "size_leaf_vector is 1";
  if (vector_tree && linear) return "a vector-leaf tree has linear leaves";
  // Pruned slots come from XGBoost's scalar trees only.
  if (num_deleted != 0 && (vector_tree || linear)) return "a tree with vector or linear leaves records pruned nodes";
  return tree_shape_fault(nodes, num_deleted);
}

// Starts all true when pruned nodes are recorded, then clears every node reached from the root;
// with none recorded, every entry is false.
std::vector<bool> RegTree::pruned_slots() const {
  std::vector<bool> pruned(nodes.size(), num_deleted != 0);
  if (num_deleted == 0 || nodes.empty()) return pruned;
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const std::size_t n = stack.back();
    stack.pop_back();
    pruned[n] = false;
    const Node& node = nodes[n];
    if (node.is_leaf()) continue;
    stack.push_back(static_cast<std::size_t>(node.right));
    stack.push_back(static_cast<std::size_t>(node.left));
  }
  return pruned;
}

bool RegTree::values_finite() const {
  for (const Node& node : nodes) {
    if (!all_finite(node)) return false;
  }
  const auto finite = [](auto v) { return std::isfinite(v); };
  if (!std::ranges::all_of(leaf_vectors, finite)) return false;
  // A tree without linear leaves passes this last test.
  return !linear || (std::ranges::all_of(linear->intercepts, finite) && std::ranges::all_of(linear->coeffs, finite));
}

// Moves the fields across without any check; an absent `size_leaf_vector` becomes 0, meaning
// scalar leaves.
RegTree UncheckedRegTree::into_unchecked() && {
  RegTree tree;
  tree.nodes = std::move(nodes);
  tree.categories = std::move(categories);
  tree.size_leaf_vector = size_leaf_vector.value_or(0);
  tree.leaf_vectors = std::move(leaf_vectors);
  if (linear) tree.linear = std::move(*linear).into_unchecked();
  tree.num_deleted = num_deleted;
  return tree;
}

}  // namespace kelvara::tree
