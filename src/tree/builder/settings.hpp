// The settings a tree builder reads, fixed once per run by the trainer:
// leaf-weight regularisation, constraints, the growth policy and the split
// modes. Nothing here knows the training parameters they come from.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tree/builder/growth_policy.hpp"

namespace kelvara::tree::builder {

// Regularisation of leaf weights; lambda, alpha and min_child_weight hold their
// 32-bit values, as the trees store them.
struct WeightParams {
  double lambda = 1.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;  // 0: no clip
  double min_child_weight = 1.0;
};

// Gradients quantised to integers before histogram building.
struct QuantizeSettings {
  std::uint64_t bins = 4;
  bool stochastic_rounding = true;
  // Leaves take exact float sums in place of the dequantised ones.
  bool renew_leaves = false;
};

struct BuilderSettings {
  std::vector<std::int8_t> monotone;  // +1, -1 or 0 per feature; beyond the end 0
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction_sets;  // sorted, unique
  WeightParams weights;
  GrowthPolicy growth;
  double path_smooth = 0.0;
  std::optional<std::uint64_t> extra_trees;  // seed of random thresholds
  std::optional<QuantizeSettings> quantized;

  std::int8_t monotone_of(std::uint32_t feature) const {
    return feature < monotone.size() ? monotone[feature] : std::int8_t{0};
  }

  // The children's (path, allowed features) after a split on `feature`; absent
  // without interaction constraints.
  std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> next_allowed(
      const std::optional<std::vector<std::uint32_t>>& path, std::uint32_t feature) const;
};

}  // namespace kelvara::tree::builder
