#include "model/io/xgboost/node_order.hpp"

#include <cstdint>
#include <vector>

#include "error/invariant.hpp"

namespace kelvara::model::xgboost {
namespace {

// The document sends a categorical split's listed categories right, so its
// document-left child is our `right`.
std::int32_t document_left(const tree::Node& node) { return node.is_categorical ? node.right : node.left; }
std::int32_t document_right(const tree::Node& node) { return node.is_categorical ? node.left : node.right; }

}  // namespace

bool keeps_xgboost_numbering(const tree::RegTree& tree) {
  for (const tree::Node& node : tree.nodes) {
    if (node.is_leaf()) continue;
    const std::int64_t left = document_left(node);
    if (static_cast<std::int64_t>(document_right(node)) != left + 1) return false;
  }
  return true;
}

tree::RegTree in_xgboost_order(const tree::RegTree& tree) {
  const std::size_t n = tree.nodes.size();
  // order[k]: the node that becomes node k; position is its inverse. The walk
  // also checks that the nodes form one tree, kept or renumbered.
  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<std::int32_t> position(n, -1);
  if (n > 0) {
    order.push_back(0);
    position[0] = 0;
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    const tree::Node& node = tree.nodes[order[k]];
    if (node.is_leaf()) continue;
    for (const std::int32_t child : {document_left(node), document_right(node)}) {
      if (child < 0 || static_cast<std::size_t>(child) >= n || position[static_cast<std::size_t>(child)] != -1) {
        error::broken_invariant("tree nodes do not form one tree");
      }
      position[static_cast<std::size_t>(child)] = static_cast<std::int32_t>(order.size());
      order.push_back(static_cast<std::size_t>(child));
    }
  }
  // Pruned slots are left out of the walk, and out of a renumbered tree.
  if (order.size() + tree.num_deleted != n) error::broken_invariant("tree nodes do not form one tree");
  if (tree.linear) error::broken_invariant("linear leaves have no XGBoost numbering");
  const bool vector_tree = tree.size_leaf_vector >= 2;
  if (vector_tree && tree.leaf_vectors.size() != n * tree.size_leaf_vector) {
    error::broken_invariant("vector leaf without its values");
  }
  if (keeps_xgboost_numbering(tree)) return tree;

  tree::RegTree out;
  out.categories = tree.categories;
  out.size_leaf_vector = tree.size_leaf_vector;
  out.nodes.reserve(n);
  if (vector_tree) out.leaf_vectors.reserve(tree.leaf_vectors.size());
  for (const std::size_t i : order) {
    tree::Node node = tree.nodes[i];
    if (!node.is_leaf()) {
      node.left = position[static_cast<std::size_t>(node.left)];
      node.right = position[static_cast<std::size_t>(node.right)];
    }
    out.nodes.push_back(node);
    if (vector_tree) {
      const std::span<const float> values = tree.leaf_vector(i);
      out.leaf_vectors.insert(out.leaf_vectors.end(), values.begin(), values.end());
    }
  }
  return out;
}

}  // namespace kelvara::model::xgboost
