// Reference: Chen & Guestrin 2016 (XGBoost), Algorithm 1 (exact greedy) and Algorithm 3 (sparsity-aware).
// One level's split search of the exact builder: every open node of the level
// is served by one pass per direction over each sampled feature's sorted
// column ("exact greedy", Chen & Guestrin 2016, Algorithm 1, run level-wise:
// a row's position says which open node it feeds).
//
//   column f:  values  -3  -1  -1  0.5  2 ...   (sorted once per run)
//              rows     4   0   9   3   1 ...
//   row_position[row] -> open node i (or not open): rows feed their node's
//   running sums; a candidate lies between two distinct values of a node.
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gradient/grad_pair.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/sorted_columns.hpp"
#include "tree/builder/split.hpp"
#include "tree/builder/split_record.hpp"
#include "tree/constraints.hpp"
#include "tree/gain.hpp"
#include "tree/reuse.hpp"

namespace kelvara::tree::builder::exact {

// `row_position` of a row outside the tree or in a node that is not open.
inline constexpr std::uint32_t kNotOpen = 0xFFFFFFFFu;

// A node's interaction path and the features allowed below it.
using Path = std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>;

// The read-only context of one level's scan; open node i is frontier[i].
struct LevelScan {
  const BuilderSettings& config;
  const WeightParams& weights;
  const SortedColumns& columns;
  std::span<const std::uint8_t> kinds;
  std::span<const GradPair> gpair;
  std::span<const std::uint32_t> row_position;
  std::span<const GradStats> stats;
  std::span<const Bounds> bounds;
  std::span<const Path> paths;
  std::span<const std::uint32_t> frontier;
  std::span<const float> scores;
  const ReuseSet* reuse;

  bool allowed(std::uint32_t node, std::uint32_t f) const {
    const Path& p = paths[node];
    return !p || std::ranges::binary_search(p->second, f);
  }
  bool categorical(std::uint32_t f) const;
  SplitScorer scorer(std::size_t i, std::uint32_t f) const {
    return SplitScorer{&weights, bounds[frontier[i]], scores[i], config.monotone_of(f)};
  }

  // Offers every split of feature f to the open nodes' best splits.
  void scan_feature(std::uint32_t f, std::span<BestSplit> best) const;
};

}  // namespace kelvara::tree::builder::exact
