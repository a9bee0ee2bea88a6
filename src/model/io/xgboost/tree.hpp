// One tree of an XGBoost learner document: per-node columns, categorical
// sets and vector leaves. Two conventions differ from `RegTree`: the listed
// categories of a categorical split go right in the document (left here), and
// a scalar leaf's value sits in "split_conditions" while vector leaves live in
// "leaf_weights", addressed through the leaf's "right_children" entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "model/io/xgboost/parse.hpp"
#include "tree/regtree.hpp"

namespace kelvara::model::xgboost {

// The tree object of tree `id` in a model of `n_features` features, its nodes
// in XGBoost's numbering (model/io/xgboost/node_order.hpp). The tree must
// pass the model check (category ranges inside `categories`, every leaf vector
// present); trees with linear leaves are refused before this point.
Json tree_to_json(std::size_t id, const tree::RegTree& tree, std::uint64_t n_features);

// A tree object read into a `RegTree`, checked column by column but not yet
// structurally (the whole model is checked afterwards).
Result<tree::RegTree> tree_from_json(const Json& value, std::size_t n_outputs);

// The width stated by "tree_param"/"size_leaf_vector": 0 when absent; 0, 1 or
// the model's output count, anything else refused.
Result<std::size_t> leaf_vector_width(const Json& tree, std::size_t n_outputs);

// The four categorical columns, checked: per node an optional [start, end)
// range into `values`.
struct TreeCategories {
  std::vector<std::uint64_t> values;
  std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> ranges;
  std::uint64_t total_size = 0;

  static Result<TreeCategories> read(const Json& tree, std::size_t n_nodes);
  // Copies every node's set into `categories`, in node order, and points the
  // node's `cat_begin`/`cat_end` at it.
  Status flatten_into(std::vector<tree::Node>& nodes, std::vector<std::uint32_t>& categories) const;
};

// The per-node columns of a tree, length- and range-checked, with the
// children and split types already read.
struct NodeColumns {
  std::vector<std::uint32_t> split_indices;
  std::vector<float> split_conditions;
  std::vector<std::uint8_t> default_left;
  std::vector<float> sum_hessian;
  std::vector<float> loss_changes;
  std::span<const std::int32_t> left_children;
  std::span<const std::int32_t> right_children;
  std::span<const std::uint64_t> split_type;
  std::size_t width = 0;

  static Result<NodeColumns> read(const Json& tree, std::span<const std::int32_t> left_children,
                                  std::span<const std::int32_t> right_children,
                                  std::span<const std::uint64_t> split_type, std::size_t width);
};

// The node list; category ranges are left empty for `flatten_into`.
Result<std::vector<tree::Node>> decode_nodes(const NodeColumns& columns, const TreeCategories& categories);

// The node-major leaf vectors of a tree of width >= 2 (zeros at split nodes).
Result<std::vector<float>> vector_leaves(const Json& tree, const NodeColumns& columns);

// The tree's pruned slots as "tree_param"/"num_deleted" states them: 0 when
// absent; a count below the node count, anything else refused.
Result<std::size_t> deleted_count(const Json& tree, std::size_t n_nodes);

}  // namespace kelvara::model::xgboost
