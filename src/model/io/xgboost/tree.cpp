/*
 * Converts between a tree::RegTree and XGBoost's tree object, which stores each node attribute as
 * a separate array indexed by node id. Writing reorders the tree with in_xgboost_order and finds
 * its pruned slots and parents. NodeArrays then appends one entry per node to every column before
 * moving them into the object. Reading fixes the node count from `left_children`, then reads the
 * categories, the leaf-vector width and the remaining columns into NodeColumns, decodes the nodes,
 * and last attaches vector leaves and flattened category ranges. Categorical splits swap children
 * and invert the default direction on the way out, and decode_nodes undoes both.
 */
#include "model/io/xgboost/tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "config/json_text.hpp"
#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "model/io/xgboost/node_order.hpp"

namespace kelvara::model::xgboost {
namespace {

// The root's parent in a scalar tree, as XGBoost writes it.
constexpr std::int64_t kNoParent = 2147483647;
// The split index of a pruned slot.
constexpr std::int64_t kDeletedMarker = 2147483647;
// XGBoost's placeholder condition at vector leaves and vector-tree
// categorical splits: the float whose bit pattern is 1, not 1.0.
const float kBitPatternOne = std::bit_cast<float>(std::uint32_t{1});

// -1 in a child column marks a leaf, feature indices cover all of u32, and flags are 0 or 1.
constexpr IntegerRange kChildRange{-1, 2147483647};
constexpr IntegerRange kFeatureRange{0, 4294967295LL};
constexpr IntegerRange kFlagRange{0, 1};

// f32 widened to f64; the value tree holds finite numbers only.
Json number(float x) { return std::isfinite(x) ? Json(static_cast<double>(x)) : Json(nullptr); }

bool has_member(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

KelvaraError malformed(std::string message) { return error::model_format(message); }

// Each node's parent; the root keeps XGBoost's "no parent" of its kind. A
// pruned slot names the root: XGBoost needs a node id there and reads it for
// nothing else.
Json::array_t parents_of(const tree::RegTree& tree, bool vector_tree, const std::vector<bool>& pruned) {
  const std::size_t n = tree.nodes.size();
  // Every slot starts with the root's marker (-1 in a vector tree), and pruned slots are then set
  // to 0. The child loop runs after both, so any slot that is some split's child ends up with that
  // split's id. Example: a scalar root 0 with children 1 and 2 gives [2147483647, 0, 0].
  Json::array_t parents(n, Json(vector_tree ? std::int64_t{-1} : kNoParent));
  for (std::size_t i = 0; i < n; ++i) {
    if (pruned[i]) parents[i] = std::int64_t{0};
  }
  for (std::size_t i = 0; i < n; ++i) {
    const tree::Node& node = tree.nodes[i];
    if (node.is_leaf()) continue;
    for (const std::int32_t child : {node.left, node.right}) {
      if (child < 0 || static_cast<std::size_t>(child) >= n) {
        error::broken_invariant("tree child index outside the node array");
      }
      parents[static_cast<std::size_t>(child)] = static_cast<std::int64_t>(i);
    }
  }
  return parents;
}

// The per-node columns of a tree object, filled node by node in id order.
class NodeArrays {
 public:
  // A tree is a vector tree when its leaves carry two or more values; a width of 1 is written like
  // a scalar tree.
  NodeArrays(const tree::RegTree& tree, const std::vector<bool>& pruned)
      : tree_(tree), pruned_(pruned), vector_tree_(tree.size_leaf_vector >= 2) {
    const std::size_t n = tree.nodes.size();
    // Vector trees write width() base weights per node, hence n times the width.
    base_weights_.reserve(n * width());
    for (Json::array_t* column : {&default_left_, &left_children_, &loss_changes_, &right_children_, &split_conditions_,
                                  &split_indices_, &split_type_, &sum_hessian_}) {
      column->reserve(n);
    }
  }

  // Every branch below pushes exactly one entry to each per-node column, and width() entries to
  // base_weights, which keeps entry i of all columns on node i. add must therefore be called once
  // per node, in id order.
  void add(std::size_t i) {
    const tree::Node& node = tree_.nodes[i];
    sum_hessian_.push_back(number(node.sum_hess));
    split_type_.push_back(node.is_categorical ? 1 : 0);
    // A vector tree keeps no sets at its leaves.
    if (node.is_categorical && (!vector_tree_ || !node.is_leaf())) add_category_set(i, node);
    // The category set above is written before the pruned and leaf cases are chosen, so a
    // categorical pruned slot, or a categorical leaf of a scalar tree, still gets one.
    if (pruned_[i]) {
      add_pruned(node);
    } else if (node.is_leaf()) {
      add_leaf(i, node);
    } else {
      add_split(node);
    }
  }

  // The columns under their names, beside the tree's "id", "parents" and
  // "tree_param".
  void move_into(Json& out) {
    out["base_weights"] = std::move(base_weights_);
    out["categories"] = std::move(categories_);
    out["categories_nodes"] = std::move(categories_nodes_);
    out["categories_segments"] = std::move(categories_segments_);
    out["categories_sizes"] = std::move(categories_sizes_);
    out["default_left"] = std::move(default_left_);
    if (vector_tree_) out["leaf_weights"] = std::move(leaf_weights_);
    out["left_children"] = std::move(left_children_);
    out["loss_changes"] = std::move(loss_changes_);
    out["right_children"] = std::move(right_children_);
    out["split_conditions"] = std::move(split_conditions_);
    out["split_indices"] = std::move(split_indices_);
    out["split_type"] = std::move(split_type_);
    out["sum_hessian"] = std::move(sum_hessian_);
  }

 private:
  std::size_t width() const { return vector_tree_ ? tree_.size_leaf_vector : 1; }

  void add_category_set(std::size_t i, const tree::Node& node) {
    if (node.cat_begin > node.cat_end || node.cat_end > tree_.categories.size()) {
      error::broken_invariant("category range outside the tree's categories");
    }
    categories_nodes_.push_back(static_cast<std::uint64_t>(i));
    // Segments are offsets into the categories list being written, not the tree's own cat_begin.
    // Example: a first set of 3 at node 4 gives nodes [4], segments [0] and sizes [3]; a second
    // set of 2 at node 6 then appends 6, 3 and 2.
    categories_segments_.push_back(static_cast<std::uint64_t>(categories_.size()));
    categories_sizes_.push_back(static_cast<std::uint64_t>(node.cat_end - node.cat_begin));
    for (std::uint32_t c = node.cat_begin; c < node.cat_end; ++c) categories_.push_back(tree_.categories[c]);
  }

  void add_leaf(std::size_t i, const tree::Node& node) {
    split_indices_.push_back(0);
    loss_changes_.push_back(0.0);
    left_children_.push_back(-1);
    if (!vector_tree_) {
      // A scalar leaf stores its value as both split condition and base weight; decode_nodes reads
      // it back from split_conditions.
      right_children_.push_back(node.right);
      split_conditions_.push_back(number(node.leaf_value));
      base_weights_.push_back(number(node.leaf_value));
      default_left_.push_back(1);
      return;
    }
    // leaf_vectors holds one row of width() values per node, so node i needs at least i + 1 rows.
    if (tree_.leaf_vectors.size() / width() <= i) error::broken_invariant("vector leaf without its values");
    // A vector leaf's right child is its ordinal among leaves in id order, and its values go to
    // leaf_weights in that same order, so vector_leaves finds leaf k's values at k times the
    // width.
    right_children_.push_back(leaf_ordinal_++);
    split_conditions_.push_back(number(kBitPatternOne));
    default_left_.push_back(0);
    for (const float v : tree_.leaf_vector(i)) {
      base_weights_.push_back(number(v));
      leaf_weights_.push_back(number(v));
    }
  }

  // XGBoost knows a pruned slot by its split index alone. Only scalar trees
  // have them.
  void add_pruned(const tree::Node& node) {
    split_indices_.push_back(kDeletedMarker);
    loss_changes_.push_back(0.0);
    left_children_.push_back(-1);
    right_children_.push_back(-1);
    split_conditions_.push_back(number(node.leaf_value));
    base_weights_.push_back(number(node.leaf_value));
    default_left_.push_back(1);
  }

  void add_split(const tree::Node& node) {
    split_indices_.push_back(node.split_feature);
    loss_changes_.push_back(number(node.split_gain));
    // Splits carry width() zero base weights, keeping base_weights at n times the width.
    base_weights_.insert(base_weights_.end(), width(), Json(0.0));
    if (node.is_categorical) {
      // The document sends the listed categories right.
      left_children_.push_back(node.right);
      right_children_.push_back(node.left);
      split_conditions_.push_back(number(vector_tree_ ? kBitPatternOne : node.split_cond));
      default_left_.push_back(node.default_left ? 0 : 1);
    } else {
      left_children_.push_back(node.left);
      right_children_.push_back(node.right);
      split_conditions_.push_back(number(node.split_cond));
      default_left_.push_back(node.default_left ? 1 : 0);
    }
  }

  const tree::RegTree& tree_;
  const std::vector<bool>& pruned_;
  const bool vector_tree_;
  std::int64_t leaf_ordinal_ = 0;
  Json::array_t base_weights_, categories_, categories_nodes_, categories_segments_, categories_sizes_, default_left_,
      leaf_weights_, left_children_, loss_changes_, right_children_, split_conditions_, split_indices_, split_type_,
      sum_hessian_;
};

}  // namespace

Json tree_to_json(std::size_t id, const tree::RegTree& source, std::uint64_t n_features) {
  // Every later step works on the reordered copy, so pruned slots and parents are computed against
  // the ids that are written.
  const tree::RegTree tree = in_xgboost_order(source);
  const std::size_t n = tree.nodes.size();
  const bool vector_tree = tree.size_leaf_vector >= 2;

  const std::vector<bool> pruned = tree.pruned_slots();
  Json::array_t parents = parents_of(tree, vector_tree, pruned);
  NodeArrays columns(tree, pruned);
  for (std::size_t i = 0; i < n; ++i) columns.add(i);

  Json out = Json::object();
  columns.move_into(out);
  out["id"] = static_cast<std::uint64_t>(id);
  out["parents"] = std::move(parents);
  // The tree_param values are written as decimal strings; size_leaf_vector is "0" for any tree
  // with fewer than two values per leaf.
  out["tree_param"] = Json{
      {"num_deleted", std::to_string(tree.num_deleted)},
      {"num_feature", std::to_string(n_features)},
      {"num_nodes", std::to_string(n)},
      {"size_leaf_vector", vector_tree ? std::to_string(tree.size_leaf_vector) : std::string("0")},
  };
  return out;
}

Result<std::size_t> leaf_vector_width(const Json& tree, std::size_t n_outputs) {
  // has_member guards each const operator[], which needs the key to be present; a missing param or
  // member means width 0.
  if (!has_member(tree, "tree_param")) return std::size_t{0};
  const Json& param = tree["tree_param"];
  if (!has_member(param, "size_leaf_vector")) return std::size_t{0};
  const Json& value = param["size_leaf_vector"];
  // Numeric text, a number or a boolean; a whole value compared exactly.
  const std::optional<double> x = scalar_f64(value);
  // The bound keeps the cast to uint64 defined and refuses NaN. Example with 3 outputs: "3", 3.0,
  // 0, 1 and true are accepted, while 2 and 3.5 are errors.
  if (x && *x >= 0.0 && *x < 18446744073709551616.0 && *x == std::trunc(*x)) {
    const auto w = static_cast<std::uint64_t>(*x);
    if (w == 0 || w == 1) return static_cast<std::size_t>(w);
    if (w == n_outputs) return n_outputs;
  }
  return fail(malformed(fmt::format("`size_leaf_vector` {} is neither 0, 1, nor the model's {} outputs",
                                    config::compact_json(value), n_outputs)));
}

Result<std::size_t> deleted_count(const Json& tree, std::size_t n_nodes) {
  const Json* param = find_member(tree, "tree_param");
  const Json* value = param ? find_member(*param, "num_deleted") : nullptr;
  if (!value) return std::size_t{0};
  // Numeric text or a number, a whole count below the node count.
  std::optional<double> x;
  // Unlike in leaf_vector_width, booleans and other kinds never reach scalar_f64 here. Example
  // with 5 nodes: "4" gives 4, while 5 and -1 are errors.
  if (value->is_string() || value->is_number()) x = scalar_f64(*value);
  if (x && *x >= 0.0 && *x < static_cast<double>(n_nodes) && *x == std::trunc(*x)) return static_cast<std::size_t>(*x);
  return fail(malformed(fmt::format("`num_deleted` {} is not a count of fewer than the tree's {} nodes",
                                    config::compact_json(*value), n_nodes)));
}

Result<TreeCategories> TreeCategories::read(const Json& tree, std::size_t n_nodes) try {
  TreeCategories out;
  // Each of the four parallel arrays reads as empty when missing, so a tree without categorical
  // splits gets all-empty ranges.
  out.values = KV_TRY(strict_nonnegative_integer_array(tree, "categories"));
  const auto nodes = KV_TRY(strict_nonnegative_integer_array(tree, "categories_nodes"));
  const auto segments = KV_TRY(strict_nonnegative_integer_array(tree, "categories_segments"));
  const auto sizes = KV_TRY(strict_nonnegative_integer_array(tree, "categories_sizes"));
  if (nodes.size() != segments.size() || nodes.size() != sizes.size()) {
    return fail(malformed("categorical node, segment, and size arrays have different lengths"));
  }
  out.ranges.assign(n_nodes, std::nullopt);
  const std::uint64_t available = out.values.size();
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    const std::uint64_t node = nodes[j], start = segments[j], size = sizes[j];
    std::uint64_t end = 0;
    // Besides an overflowing start plus size, the next test refuses a node outside the tree, an
    // empty segment, a second segment for one node, a segment past the end of `categories`, and
    // sizes summing past its length. Example: values [1, 5, 7], node 0, segment 1 and size 2 give
    // ranges[0] = (1, 3), the categories 5 and 7.
    if (__builtin_add_overflow(start, size, &end)) return fail(malformed("categorical segment overflow"));
    // The running sum stays within "categories", so no overflow below.
    if (node >= n_nodes || size == 0 || out.ranges[node] || end > available || size > available - out.total_size) {
      return fail(malformed("invalid categorical arrays"));
    }
    for (std::uint64_t k = start; k < end; ++k) {
      // Only values inside some segment are checked against u32, and flatten_into casts only
      // those.
      if (out.values[k] > std::numeric_limits<std::uint32_t>::max()) {
        return fail(malformed("category exceeds u32"));
      }
    }
    out.ranges[node] = std::pair{start, end};
    out.total_size += size;
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Status TreeCategories::flatten_into(std::vector<tree::Node>& nodes, std::vector<std::uint32_t>& categories) const try {
  // The output is rebuilt in node id order, whatever the segments' order in the document, and each
  // node's cat_begin and cat_end index into it; a range on a leaf is attached too.
  categories.clear();
  categories.reserve(total_size);
  for (std::size_t i = 0; i < nodes.size() && i < ranges.size(); ++i) {
    if (!ranges[i]) continue;
    const auto [start, end] = *ranges[i];
    const std::uint64_t begin = categories.size();
    // Keeps cat_end, the running size, within u32 before the casts below.
    if (end - start > std::numeric_limits<std::uint32_t>::max() - begin) {
      return fail(malformed("too many categories"));
    }
    for (std::uint64_t k = start; k < end; ++k) categories.push_back(static_cast<std::uint32_t>(values[k]));
    nodes[i].cat_begin = static_cast<std::uint32_t>(begin);
    nodes[i].cat_end = static_cast<std::uint32_t>(categories.size());
  }
  return {};
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<NodeColumns> NodeColumns::read(const Json& tree, std::span<const std::int32_t> left_children,
                                      std::span<const std::int32_t> right_children,
                                      std::span<const std::uint64_t> split_type, std::size_t width) try {
  const std::size_t n = left_children.size();
  // A width of 0 or 1 still means one base weight per node.
  const std::size_t w = std::max<std::size_t>(width, 1);
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n, w, &cells)) return fail(malformed("`base_weights` length overflows"));
  // Checked for shape only: the values are rebuilt from the leaves.
  if (has_member(tree, "base_weights")) KV_CHECK(float_column(tree, "base_weights", true, cells));

  NodeColumns out;
  // The spans view the caller's vectors, which must outlive the returned NodeColumns;
  // tree_from_json keeps them alive for the whole decode.
  out.left_children = left_children;
  out.right_children = right_children;
  out.split_type = split_type;
  out.width = width;
  out.split_indices = KV_TRY(integer_column<std::uint32_t>(tree, "split_indices", n, kFeatureRange));
  out.split_conditions = KV_TRY(float_column(tree, "split_conditions", true, n));
  out.default_left = KV_TRY(integer_column<std::uint8_t>(tree, "default_left", n, kFlagRange));
  // sum_hessian and loss_changes may be missing and then default to zeros; split_indices,
  // split_conditions and default_left are required, each with n entries.
  out.sum_hessian = has_member(tree, "sum_hessian") ? KV_TRY(float_column(tree, "sum_hessian", true, n))
                                                    : std::vector<float>(n, 0.0f);
  out.loss_changes = has_member(tree, "loss_changes") ? KV_TRY(float_column(tree, "loss_changes", true, n))
                                                      : std::vector<float>(n, 0.0f);
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<tree::Node>> decode_nodes(const NodeColumns& columns, const TreeCategories& categories) try {
  const std::size_t n = columns.left_children.size();
  std::vector<tree::Node> nodes(n);
  for (std::size_t i = 0; i < n; ++i) {
    tree::Node& node = nodes[i];
    node.sum_hess = columns.sum_hessian[i];
    const std::int32_t left = columns.left_children[i];
    const std::int32_t right = columns.right_children[i];
    // A node is a leaf when its left child is -1, whatever its right child holds; a pruned slot
    // written by tree_to_json also lands here. Vector leaves keep 0 until vector_leaves fills
    // leaf_vectors.
    if (left == -1) {
      // Defaults of `Node` are the leaf's: no children, feature 0, range 0..0.
      node.leaf_value = columns.width < 2 ? columns.split_conditions[i] : 0.0f;
      continue;
    }
    const auto in_range = [n](std::int32_t child) { return child >= 0 && static_cast<std::size_t>(child) < n; };
    // A split needs both children in [0, n), so a split whose right child is -1 is refused, even
    // though kChildRange allowed -1 in both columns.
    if (!in_range(left) || !in_range(right))
      return fail(malformed(fmt::format("node {} has an invalid child index", i)));
    // A missing or empty split_type makes every split numeric.
    const bool categorical = i < columns.split_type.size() && columns.split_type[i] != 0;
    if (categorical && !(i < categories.ranges.size() && categories.ranges[i])) {
      return fail(malformed(fmt::format("categorical node {} has no category segment", i)));
    }
    node.split_feature = columns.split_indices[i];
    node.split_cond = columns.split_conditions[i];
    node.split_gain = columns.loss_changes[i];
    node.leaf_value = 0.0f;
    node.is_categorical = categorical;
    if (categorical) {
      node.left = right;
      node.right = left;
      node.default_left = columns.default_left[i] == 0;
    } else {
      node.left = left;
      node.right = right;
      node.default_left = columns.default_left[i] == 1;
    }
  }
  return nodes;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<float>> vector_leaves(const Json& tree, const NodeColumns& columns) try {
  const std::size_t w = columns.width;
  const std::vector<float> stored = KV_TRY(float_column(tree, "leaf_weights", false, 0));
  const std::size_t n = columns.left_children.size();
  // The leaf count must match a full binary tree: 5 nodes need exactly 3 leaves.
  const std::size_t leaves =
      static_cast<std::size_t>(std::count(columns.left_children.begin(), columns.left_children.end(), -1));
  // n < 2^31, so these products fit.
  if (2 * leaves != n + 1) {
    return fail(malformed(fmt::format("tree has {} nodes, but a binary tree with {} leaves has {}", n, leaves,
                                      leaves == 0 ? 0 : 2 * leaves - 1)));
  }
  // Values past the last whole vector are ignored; w is at least 2 here, since tree_from_json
  // calls this only for such widths.
  const std::size_t vectors = stored.size() / w;
  if (vectors < leaves) {
    return fail(malformed(fmt::format("`leaf_weights` holds {} values, fewer than {} leaf vectors of width {}",
                                      stored.size(), leaves, w)));
  }
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n, w, &cells)) return fail(malformed("leaf vector storage overflows"));
  // n = 2 x leaves - 1 and `leaf_weights` holds a vector per leaf, so the
  // storage stays within twice what the document holds.
  std::vector<float> out(cells, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    if (columns.left_children[i] != -1) continue;
    const std::int32_t r = columns.right_children[i];
    // The leaf's right child names its vector in `leaf_weights`, as add_leaf writes it.
    if (r < 0 || static_cast<std::size_t>(r) >= vectors) {
      return fail(malformed(fmt::format("leaf {} has an invalid leaf index {}", i, r)));
    }
    std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * w), w,
                out.begin() + static_cast<std::ptrdiff_t>(i * w));
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<tree::RegTree> tree_from_json(const Json& value, std::size_t n_outputs) try {
  // This first read only counts the nodes; the typed reads then require exactly n entries in both
  // child columns.
  const std::size_t n = KV_TRY(column(value, "left_children", false, 0)).size();
  if (n == 0) return fail(malformed("tree contains no nodes"));
  const auto left = KV_TRY(integer_column<std::int32_t>(value, "left_children", n, kChildRange));
  const auto right = KV_TRY(integer_column<std::int32_t>(value, "right_children", n, kChildRange));
  // split_type may be missing; otherwise it must have one entry per node.
  const auto split_type = KV_TRY(strict_nonnegative_integer_array(value, "split_type"));
  if (!split_type.empty() && split_type.size() != n) {
    return fail(malformed("`split_type` length does not match the node count"));
  }
  const TreeCategories categories = KV_TRY(TreeCategories::read(value, n));
  // The width must be known before NodeColumns::read, which sizes base_weights with it.
  const std::size_t width = KV_TRY(leaf_vector_width(value, n_outputs));
  const NodeColumns columns = KV_TRY(NodeColumns::read(value, left, right, split_type, width));

  tree::RegTree out;
  // The decoded nodes still lack their category ranges, which flatten_into writes last.
  out.nodes = KV_TRY(decode_nodes(columns, categories));
  out.num_deleted = KV_TRY(deleted_count(value, n));
  if (width >= 2) {
    // XGBoost prunes scalar trees only.
    if (out.num_deleted != 0) return fail(malformed("a vector-leaf tree records pruned nodes"));
    out.leaf_vectors = KV_TRY(vector_leaves(value, columns));
    out.size_leaf_vector = width;
  }
  KV_CHECK(categories.flatten_into(out.nodes, out.categories));
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::model::xgboost
