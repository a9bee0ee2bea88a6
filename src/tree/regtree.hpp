// The regression tree: a flat node array with root 0, shared category sets,
// and scalar, vector or linear leaves. Every builder grows one, every model
// holds them and every prediction path reads them.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error/invariant.hpp"
#include "tree/linear.hpp"

namespace kelvara::data {
class DMatrix;
}

namespace kelvara::tree {

struct Node {
  std::uint32_t split_feature = 0;
  float split_cond = 0.0f;
  bool default_left = true;
  std::int32_t left = -1;
  std::int32_t right = -1;
  float leaf_value = 0.0f;
  float sum_hess = 0.0f;
  float split_gain = 0.0f;
  bool is_categorical = false;
  std::uint32_t cat_begin = 0;
  std::uint32_t cat_end = 0;

  // Evaluation, scaling and compaction test `left` alone.
  bool is_leaf() const { return left == -1; }
};

// A split handed to `RegTree::expand`: a numeric threshold or a category list
// (the list form makes a categorical split; the codes go left).
struct NodeSplit {
  std::uint32_t feature = 0;
  bool default_left = true;
  std::variant<float, std::span<const std::uint32_t>> condition = 0.0f;

  static NodeSplit numeric(std::uint32_t feature, bool default_left, float threshold) {
    return NodeSplit{feature, default_left, threshold};
  }
  static NodeSplit categorical(std::uint32_t feature, bool default_left, std::span<const std::uint32_t> codes) {
    return NodeSplit{feature, default_left, codes};
  }
};

// The category code of a present value, the one rule of every place that
// turns a value into a category (routing, split search, partitions, caches):
// truncation toward zero, saturating at both ends of the unsigned 32-bit
// range, so negative values and NaN give 0 and values from 2^32 on (and +inf)
// give 0xFFFFFFFF. No value reaches an undefined float-to-integer conversion.
inline std::uint32_t category_code(float x) {
  if (!(x >= 1.0f)) return 0;
  if (x >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(x);
}

// Whether `code` occurs in `set` (any order, duplicates allowed).
bool contains_category(std::span<const std::uint32_t> set, std::uint32_t code);

// A row's feature reader: the value of a feature, or nothing when missing.
template <class R>
concept RowReader = requires(const R& r, std::uint32_t f) {
  { r(f) } -> std::convertible_to<std::optional<float>>;
};

// A dense row where NaN marks a missing value; features past its end are missing.
struct DenseRow {
  std::span<const float> values;
  std::optional<float> operator()(std::uint32_t f) const {
    if (f >= values.size() || std::isnan(values[f])) return std::nullopt;
    return values[f];
  }
};

class RegTree {
 public:
  std::vector<Node> nodes;
  std::vector<std::uint32_t> categories;
  std::size_t size_leaf_vector = 0;  // 0: scalar leaves; k >= 2: k values per leaf
  std::vector<float> leaf_vectors;   // nodes x k, node-major (vector trees only)
  std::optional<LinearLeaves> linear;
  // Slots of nodes that XGBoost's pruning removed, kept so that node and leaf
  // ids stay XGBoost's: leaves that no node points to. 0 in every grown tree.
  std::size_t num_deleted = 0;

  RegTree() = default;
  // A one-leaf tree, the start of every grown tree. With k >= 2 the root owns
  // k zeros in `leaf_vectors`.
  static RegTree single_leaf(float leaf_value, float sum_hess, std::size_t size_leaf_vector = 0);

  std::size_t num_nodes() const { return nodes.size(); }

  static bool goes_left(std::span<const std::uint32_t> categories, const Node& node, std::optional<float> x);

  // The tree's value for one row. Broken invariants (an empty tree, a child or
  // category range outside its array) cannot occur on a checked tree.
  template <RowReader R>
  float predict_row(const R& row) const {
    return leaf_output(walk(row), row);
  }
  float predict_row(std::span<const float> dense_row) const { return predict_row(DenseRow{dense_row}); }
  // Row `row` of a data matrix, read cell by cell through `DMatrix::get` (its
  // missing marker, absent sparse cells and out-of-range cells are missing).
  float predict_row(const data::DMatrix& matrix, std::uint64_t row) const;

  // The index of the leaf a row reaches.
  template <RowReader R>
  std::size_t walk(const R& row) const {
    if (nodes.empty()) error::broken_invariant("predict_row on a tree without nodes");
    std::size_t n = 0;
    while (!nodes[n].is_leaf()) {
      const Node& node = nodes[n];
      const std::int32_t next = goes_left(categories, node, row(node.split_feature)) ? node.left : node.right;
      if (next < 0 || static_cast<std::size_t>(next) >= nodes.size()) {
        error::broken_invariant("tree child index outside the node array");
      }
      n = static_cast<std::size_t>(next);
    }
    return n;
  }

  // The k values of node n's leaf vector (vector trees only).
  std::span<const float> leaf_vector(std::size_t n) const {
    return std::span<const float>(leaf_vectors).subspan(n * size_leaf_vector, size_leaf_vector);
  }

  // Turns leaf `n` into a split with two new leaves (left first); returns
  // their indices.
  std::pair<std::uint32_t, std::uint32_t> expand(std::size_t n, const NodeSplit& split, float left_value,
                                                 float left_hess, float right_value, float right_hess);

  // Multiplies every leaf output (scalar value, leaf vector, linear model) by f.
  void scale_leaves(float f);

  // The structural check of one tree against the model's feature count.
  bool is_valid_for_features(std::size_t n_features) const { return !structural_fault(n_features); }
  // The same check, saying which rule the tree breaks ("node 7 has two
  // parents"); nothing when it passes.
  std::optional<std::string> structural_fault(std::size_t n_features) const;

  // Per node: whether it is a pruned slot (unreachable from the root). All
  // false, without a walk, in a tree that records none. The tree must pass
  // the structural check.
  std::vector<bool> pruned_slots() const;

  // Whether every number the tree holds (node values, gains, hessian sums,
  // leaf vectors, linear leaves) is finite.
  bool values_finite() const;

  // Leaf n's value for a row that reached it: the constant, or the linear
  // model (falling back to the constant when a term's feature is missing).
  template <RowReader R>
  float leaf_output(std::size_t n, const R& row) const {
    const Node& leaf = nodes[n];
    if (!linear) return leaf.leaf_value;
    const LinearLeaves& lin = *linear;
    // Sums run in f64; any missing term feature falls back to the constant leaf.
    double acc = lin.intercepts[n];
    for (std::uint32_t t = lin.offsets[n]; t < lin.offsets[n + 1]; ++t) {
      const std::optional<float> x = row(lin.features[t]);
      if (!x) return leaf.leaf_value;
      acc += lin.coeffs[t] * static_cast<double>(*x);
    }
    return static_cast<float>(acc);
  }
};

// A tree as a model file holds it, before any check.
struct UncheckedRegTree {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> categories;
  std::optional<std::size_t> size_leaf_vector;
  std::vector<float> leaf_vectors;
  std::optional<UncheckedLinearLeaves> linear;
  std::size_t num_deleted = 0;

  // Moves every array unchanged; an absent leaf-vector size reads as 0.
  RegTree into_unchecked() &&;
};

}  // namespace kelvara::tree
