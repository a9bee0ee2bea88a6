/*
 * Builds the SHAP view of a boosted model from its regression trees. copy_tree turns each tree
 * into a ShapTree whose inner nodes name their children in walk order, with the share of the
 * parent's cover each child gets, and lists the tree's distinct split features. root_mean_value
 * and root_mean_values give the cover-weighted expected leaf value of a subtree, scalar or per
 * output. shap_forest runs both over the model's first trees, splits each vector-leaf tree into
 * one scalar ShapTree per output, and sums each output's expected values times tree weights into
 * its bias.
 */
#include "model/shap/forest.hpp"

#include <algorithm>
#include <cmath>

#include "error/invariant.hpp"
#include "model/model.hpp"

namespace kelvara::model {
namespace {

// A child with no cover under a covered parent still gets a tiny share, so the
// inverse fractions of hot edges stay finite.
constexpr float kMinFraction = 1e-12f;

struct Children {
  std::size_t first;
  std::size_t second;
};

// Walk order: the child a present value reaches on the test's "true" side
// comes first (left of a numeric split, right of a categorical one).
Children children_of(const tree::RegTree& tree, const tree::Node& node) {
  const std::int32_t a = node.is_categorical ? node.right : node.left;
  const std::int32_t b = node.is_categorical ? node.left : node.right;
  const std::size_t n = tree.nodes.size();
  // Negative indices and indices past the end are reported as a broken invariant before the casts,
  // so every later tree.nodes lookup through a Children value stays in range.
  if (a < 0 || b < 0 || static_cast<std::size_t>(a) >= n || static_cast<std::size_t>(b) >= n) {
    error::broken_invariant("tree child index outside the node array");
  }
  return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
}

// Returns a failure only for negative or NaN cover; a bad child, feature or category range is a
// broken invariant. Leaves keep first_child at -1, which is what ShapNode::is_leaf tests.
Result<ShapTree> copy_tree(const tree::RegTree& tree, std::size_t n_features) {
  ShapTree out;
  out.nodes.resize(tree.nodes.size());
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const tree::Node& node = tree.nodes[i];
    ShapNode& s = out.nodes[i];
    s.feature = node.split_feature;
    s.threshold = node.split_cond;
    s.cat_begin = node.cat_begin;
    s.cat_end = node.cat_end;
    s.default_left = node.default_left ? 1 : 0;
    s.is_categorical = node.is_categorical ? 1 : 0;
    if (node.is_leaf()) {
      s.leaf_value = node.leaf_value;
      continue;
    }
    const Children c = children_of(tree, node);
    if (node.split_feature >= n_features) error::broken_invariant("split feature beyond the model's features");
    if (node.is_categorical && (node.cat_begin > node.cat_end || node.cat_end > tree.categories.size())) {
      error::broken_invariant("category range outside the tree's category array");
    }
    const float w = node.sum_hess;
    const float c1 = tree.nodes[c.first].sum_hess;
    const float c2 = tree.nodes[c.second].sum_hess;
    // Written as !(x >= 0) so that a NaN cover is refused along with a negative one.
    if (!(w >= 0.0f) || !(c1 >= 0.0f) || !(c2 >= 0.0f)) {
      return fail(error::model_format("QuadratureTreeSHAP is undefined for trees with negative node cover"));
    }
    s.first_child = static_cast<std::int32_t>(c.first);
    s.second_child = static_cast<std::int32_t>(c.second);
    // A zero parent cover gives no basis for splitting the weight, so each side takes half.
    if (w == 0.0f) {
      s.first_fraction = 0.5f;
      s.second_fraction = 0.5f;
    } else {
      // Example: parent cover 10 with children 7 and 3 gives fractions 0.7 and 0.3; a child with
      // cover 0 gets 1e-12 instead, because the walk divides by these fractions.
      s.first_fraction = std::max(c1 / w, kMinFraction);
      s.second_fraction = std::max(c2 / w, kMinFraction);
    }
    out.features.push_back(node.split_feature);
  }
  std::sort(out.features.begin(), out.features.end());
  out.features.erase(std::unique(out.features.begin(), out.features.end()), out.features.end());
  out.categories = tree.categories;
  return out;
}

}  // namespace

// Each frame holds its node, how far its children have been visited and the first child's value;
// ret carries the value of the subtree just finished back to the frame below it.
double root_mean_value(const tree::RegTree& tree, std::size_t n) {
  // Post-order with an explicit stack: trees may be arbitrarily deep.
  struct Frame {
    std::size_t node;
    int stage;
    double first;
  };
  std::vector<Frame> stack{{n, 0, 0.0}};
  double ret = 0.0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const tree::Node& node = tree.nodes[f.node];
    if (node.is_leaf()) {
      ret = node.leaf_value;
      stack.pop_back();
      continue;
    }
    const Children c = children_of(tree, node);
    if (f.stage == 0) {
      // The frame is updated before push_back, which may reallocate the stack and leave f
      // dangling.
      f.stage = 1;
      stack.push_back({c.first, 0, 0.0});
    } else if (f.stage == 1) {
      f.first = ret;
      f.stage = 2;
      stack.push_back({c.second, 0, 0.0});
    } else {
      const double a = f.first;
      const double b = ret;
      const double w = node.sum_hess;
      // Example: child values 2 and 4 with covers 3 and 1 under a parent of cover 4 give (2 * 3 +
      // 4 * 1) / 4 = 2.5; a zero-cover parent gives their plain mean, 3.
      ret = w == 0.0 ? (a + b) * 0.5
                     : std::fma(a, static_cast<double>(tree.nodes[c.first].sum_hess),
                                b * static_cast<double>(tree.nodes[c.second].sum_hess)) /
                           w;
      stack.pop_back();
    }
  }
  return ret;
}

// Each stack entry carries a node and multiplier times the product of cover fractions down to it,
// so each leaf adds its value weighted by its path. Example: multiplier 1 under a parent of cover
// 4 with children of cover 3 and 1 hands 0.75 and 0.25 down.
void root_mean_values(const tree::RegTree& tree, std::size_t n, std::span<double> out, std::size_t n_outputs,
                      double multiplier) {
  const std::size_t k = tree.size_leaf_vector;
  // Pre-order, first child's subtree before the second's: the fused additions
  // into `out` happen in that order.
  std::vector<std::pair<std::size_t, double>> stack{{n, multiplier}};
  while (!stack.empty()) {
    const auto [i, m] = stack.back();
    stack.pop_back();
    const tree::Node& node = tree.nodes[i];
    if (node.is_leaf()) {
      if (k < 2) {
        if (n_outputs > 0) out[0] = std::fma(m, static_cast<double>(node.leaf_value), out[0]);
        continue;
      }
      const std::size_t width = std::min(k, n_outputs);
      for (std::size_t j = 0; j < width; ++j) {
        out[j] = std::fma(m, static_cast<double>(tree.leaf_vectors[i * k + j]), out[j]);
      }
      continue;
    }
    const Children c = children_of(tree, node);
    const double w = node.sum_hess;
    if (w == 0.0) {
      // The second child is pushed first so the first child's subtree is popped, and added into
      // out, before it.
      stack.emplace_back(c.second, m * 0.5);
      stack.emplace_back(c.first, m * 0.5);
    } else {
      stack.emplace_back(c.second, (m * static_cast<double>(tree.nodes[c.second].sum_hess)) / w);
      stack.emplace_back(c.first, (m * static_cast<double>(tree.nodes[c.first].sum_hess)) / w);
    }
  }
}

// by_output[o] ends up listing, in tree order, the indices into forest.trees that feed output o; a
// vector-leaf tree adds one entry to every output, so forest.trees can hold more entries than
// n_trees.
Result<ShapForest> shap_forest(const BoostedModel& model, std::size_t n_trees, std::size_t outputs) {
  if (n_trees > model.trees().size()) error::broken_invariant("SHAP forest over more trees than the model holds");
  ShapForest forest;
  forest.by_output.resize(outputs);
  std::vector<double> bias(outputs, 0.0);
  const bool vector_model = model.is_vector_leaf();
  // Appends the tree and its weight at the same index, files that index under output o and adds
  // mean times weight to the output's bias in double.
  const auto record = [&](std::size_t o, ShapTree tree, double mean, float w) {
    forest.by_output[o].push_back(static_cast<std::uint32_t>(forest.trees.size()));
    forest.trees.push_back(std::move(tree));
    bias[o] = std::fma(mean, static_cast<double>(w), bias[o]);
    forest.weights.push_back(w);
  };
  for (std::size_t t = 0; t < n_trees; ++t) {
    const tree::RegTree& tree = model.trees()[t];
    const float w = model.tree_weights.weight(t);
    ShapTree copy = KV_TRY(copy_tree(tree, model.n_features));
    const std::size_t k = tree.size_leaf_vector;
    if (k < 2) {
      const std::size_t o = vector_model ? 0 : model.output_of_tree(t);
      if (o >= outputs) error::broken_invariant("tree output beyond the output count");
      record(o, std::move(copy), root_mean_value(tree, 0), w);
      continue;
    }
    if (k < outputs) error::broken_invariant("leaf vector narrower than the output count");
    std::vector<double> means(outputs, 0.0);
    root_mean_values(tree, 0, means, outputs, 1.0);
    for (std::size_t l = 0; l < outputs; ++l) {
      // Each output gets a full copy of the structure with its leaves replaced by column l of
      // leaf_vectors.
      ShapTree one = copy;
      for (std::size_t i = 0; i < one.nodes.size(); ++i) {
        if (one.nodes[i].is_leaf()) one.nodes[i].leaf_value = tree.leaf_vectors[i * k + l];
      }
      record(l, std::move(one), means[l], w);
    }
  }
  forest.bias.reserve(outputs);
  for (double b : bias) forest.bias.push_back(static_cast<float>(b));
  return forest;
}

}  // namespace kelvara::model
