// The SHAP view of a model's trees: per node the two children in walk order
// (numeric: left first; categorical: right first) with their cover fractions,
// per tree the distinct split features, per output the trees that feed it and
// the bias (expected value times tree weight, summed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "tree/regtree.hpp"

namespace kelvara::model {

class BoostedModel;

struct ShapNode {
  std::uint32_t feature = 0;
  float threshold = 0.0f;
  std::uint32_t cat_begin = 0;
  std::uint32_t cat_end = 0;
  std::int32_t first_child = -1;  // -1: a leaf
  std::int32_t second_child = -1;
  float first_fraction = 0.0f;
  float second_fraction = 0.0f;
  float leaf_value = 0.0f;
  std::uint8_t default_left = 0;
  std::uint8_t is_categorical = 0;

  bool is_leaf() const { return first_child == -1; }
};

struct ShapTree {
  std::vector<ShapNode> nodes;
  std::vector<std::uint32_t> categories;
  std::vector<std::uint32_t> features;  // distinct split features, ascending
};

struct ShapForest {
  std::vector<ShapTree> trees;
  std::vector<float> weights;                          // per ShapTree
  std::vector<float> bias;                             // per output
  std::vector<std::vector<std::uint32_t>> by_output;  // per output, indices into `trees`
};

// The expected value of node n's subtree of a scalar-leaf tree, children
// weighted by cover (halves under a zero cover).
double root_mean_value(const tree::RegTree& tree, std::size_t n);

// Adds multiplier x the expected leaf vector of node n's subtree into out
// (n_outputs entries; a scalar leaf adds to out[0] only).
void root_mean_values(const tree::RegTree& tree, std::size_t n, std::span<double> out, std::size_t n_outputs,
                      double multiplier);

// The SHAP view of the first n_trees trees of a model for n_outputs outputs.
Result<ShapForest> shap_forest(const BoostedModel& model, std::size_t n_trees, std::size_t n_outputs);

}  // namespace kelvara::model
