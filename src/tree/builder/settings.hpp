// The settings a tree builder reads, taken by value from the training
// parameters once per run: leaf-weight regularisation, constraints, depth and
// split-mode settings.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "config/params.hpp"

namespace kelvara::tree::builder {

// Regularisation of leaf weights; lambda, alpha and min_child_weight hold their
// 32-bit values, as the trees store them.
struct WeightParams {
  double lambda = 1.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;  // 0: no clip
  double min_child_weight = 1.0;
};

// Tree-growing settings derived from the training parameters for one tree.
struct BuilderConfig {
  std::vector<std::int8_t> monotone;  // +1, -1 or 0 per feature; beyond the end 0
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction_sets;  // sorted, unique
  WeightParams weights;
  double gamma = 0.0;            // least loss reduction of a split
  std::uint64_t max_depth = 6;   // 0: unlimited
  std::uint64_t max_leaves = 0;  // 0: unlimited
  config::GrowPolicy grow_policy = config::GrowPolicy::Depthwise;
  double path_smooth = 0.0;
  std::optional<std::uint64_t> extra_trees;  // seed of random thresholds
  std::optional<config::QuantizedGrad> quantized;

  static BuilderConfig make(const config::TrainingParams& params);

  std::int8_t monotone_of(std::uint32_t feature) const {
    return feature < monotone.size() ? monotone[feature] : std::int8_t{0};
  }

  // The children's (path, allowed features) after a split on `feature`; absent
  // without interaction constraints.
  std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> next_allowed(
      const std::optional<std::vector<std::uint32_t>>& path, std::uint32_t feature) const;
};

}  // namespace kelvara::tree::builder
