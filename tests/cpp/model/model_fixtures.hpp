// Small hand-built trees and models shared by the model tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "objective/objective.hpp"
#include "tree/regtree.hpp"

namespace kelvara::testing {

// One numeric split on `feature` at 0.5 with the given gain and cover.
inline tree::RegTree stump(std::uint32_t feature, float left, float right, float gain = 1.0f, float cover = 2.0f) {
  tree::RegTree t = tree::RegTree::single_leaf(0.0f, cover);
  t.expand(0, tree::NodeSplit::numeric(feature, true, 0.5f), left, cover / 2, right, cover / 2);
  t.nodes[0].split_gain = gain;
  return t;
}

// A scalar model of `iterations` iterations, T = n_outputs x num_parallel_tree;
// tree t is a stump on feature t % n_features with leaves t and -t.
inline model::BoostedModel scalar_model(std::size_t iterations, std::size_t n_outputs = 1,
                                        std::size_t num_parallel_tree = 1, std::size_t n_features = 3) {
  model::BoostedModel m;
  m.n_outputs = n_outputs;
  m.n_targets = n_outputs;  // squared error over n label columns has n outputs
  m.n_features = n_features;
  m.num_parallel_tree = num_parallel_tree;
  m.base_score.assign(n_outputs, 0.5f);
  std::vector<tree::RegTree> trees;
  for (std::size_t t = 0; t < iterations * n_outputs * num_parallel_tree; ++t) {
    trees.push_back(stump(static_cast<std::uint32_t>(t % n_features), static_cast<float>(t), -static_cast<float>(t)));
  }
  m.set_trees(std::move(trees));
  return m;
}

// The model objective of a built-in objective name with the given parameters.
inline model::ModelObjective objective_named(std::string_view name, std::uint64_t num_class = 0,
                                             double scale_pos_weight = 1.0) {
  objective::ObjectiveParts parts;
  parts.num_class = num_class;
  parts.scale_pos_weight = scale_pos_weight;
  auto made = objective::Objective::from_parts(name, parts);
  EXPECT_TRUE(made && *made) << name;
  return model::ModelObjective(**made);
}

// A dense matrix with the NaN missing marker.
inline data::DMatrix dense(std::vector<float> values, std::size_t rows, std::size_t cols) {
  return *data::DMatrix::from_dense_vec(std::move(values), rows, cols);
}

}  // namespace kelvara::testing
