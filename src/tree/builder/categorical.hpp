// Reference: Fisher 1958, On Grouping for Maximum Homogeneity: categories sorted by their optimal weight.
// The category set a categorical feature splits a node by: one-vs-rest for
// few categories, otherwise a sweep over the categories ordered by their own
// optimal weight. The set goes left; it is scored as the right side.
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "tree/builder/split.hpp"
#include "tree/builder/split_record.hpp"
#include "tree/gain.hpp"
#include "tree/regtree.hpp"
#include "tree/reuse.hpp"

namespace kelvara::tree::builder {

struct CategoryEntry {
  std::uint32_t code = 0;
  GradStats stats;
};

// Below this many entries every category is tried alone (with and without the
// missing rows); from it on the sorted sweep runs.
inline constexpr std::size_t kOneVsRestBelow = 4;
// Split positions tried from each end of the sorted order.
inline constexpr std::size_t kMaxSweepPositions = 64;

// Searches the feature's category sets and offers the best one to `best`. The
// node's sums cover the missing rows, so node sums minus the entries are theirs.
void sweep_categorical(BestSplit& best, std::span<const CategoryEntry> entries, const SplitScorer& scorer,
                       std::uint32_t feature, const CategoricalPenalty* penalty, const GradStats& node_sums);

}  // namespace kelvara::tree::builder
