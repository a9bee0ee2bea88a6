// What every tree builder shares: the settings derived from the training
// parameters, the best split of a node, the rows of a finished leaf, the final
// leaf values and exact gradient sums over row lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "config/params.hpp"
#include "objective/grad_pair.hpp"
#include "tree/constraints.hpp"
#include "tree/gain.hpp"
#include "tree/regtree.hpp"

namespace kelvara::tree::builder {

// Regularisation of leaf weights; lambda, alpha and min_child_weight hold their
// 32-bit values, as the trees store them.
struct WeightParams {
  double lambda = 1.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;  // 0: no clip
  double min_child_weight = 1.0;
};

// Rows whose category is listed go left.
struct SplitCategories {
  std::vector<std::uint32_t> codes;
  friend bool operator==(const SplitCategories&, const SplitCategories&) = default;
};
// A threshold stated directly.
struct SplitValue {
  float threshold = 0.0f;
  friend bool operator==(const SplitValue&, const SplitValue&) = default;
};
// The threshold is the cut value of this global bin; bins up to it go left.
struct SplitBin {
  std::uint32_t bin = 0;
  friend bool operator==(const SplitBin&, const SplitBin&) = default;
};
// Every present value goes right; only missing values can go left.
struct MissingOnly {
  friend bool operator==(const MissingOnly&, const MissingOnly&) = default;
};
// The lowest finite float: no present value lies below it.
inline constexpr float kMissingOnlyThreshold = -3.4028235e38f;

using SplitCondition = std::variant<SplitCategories, SplitValue, SplitBin, MissingOnly>;

inline constexpr std::uint8_t kUpperLeft = 1;

struct BestSplit {
  SplitCondition condition = MissingOnly{};
  double gain = 0.0;
  GradStats left;
  GradStats right;
  double left_weight = 0.0;
  double right_weight = 0.0;
  std::uint32_t feature = 0;
  bool default_left = true;
  std::uint8_t flags = 0;  // kUpperLeft: the left child is the side scored as the upper one

  bool upper_left() const { return (flags & kUpperLeft) != 0; }
  friend bool operator==(const BestSplit&, const BestSplit&) = default;
};

// One finished leaf: its rows (caller's numbering) and its node index.
struct LeafRows {
  std::vector<std::uint32_t> rows;
  std::uint32_t node = 0;
};

// Tree-growing settings derived from the training parameters for one tree.
struct BuilderConfig {
  std::vector<std::int8_t> monotone;  // +1, -1 or 0 per feature; beyond the end 0
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction_sets;  // sorted, unique
  const config::TrainingParams* params = nullptr;  // outlives every builder made from it
  WeightParams weights;

  static BuilderConfig make(const config::TrainingParams& params);

  std::int8_t monotone_of(std::uint32_t feature) const {
    return feature < monotone.size() ? monotone[feature] : std::int8_t{0};
  }

  // The children's (path, allowed features) after a split on `feature`; absent
  // without interaction constraints.
  std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> next_allowed(
      const std::optional<std::vector<std::uint32_t>>& path, std::uint32_t feature) const;
};

// The step bound a configuration resolves to: the Poisson default 0.7 (as f32),
// 0 for none, or the bound narrowed to f32.
double resolve_max_delta_step(const config::TrainingParams& params);

// Writes every leaf's value from its sums and bounds; internal nodes untouched.
void finalize_leaf_values(std::span<Node> nodes, std::span<const GradStats> stats, std::span<const Bounds> bounds,
                          const WeightParams& weights);

// The exact sum of the listed rows' pairs, in list order.
GradStats sum_rows(std::span<const objective::GradPair> gpair, std::span<const std::uint32_t> rows);

}  // namespace kelvara::tree::builder
