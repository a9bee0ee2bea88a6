// Reference: Zhang & Jung 2021, GBDT-MO: Gradient-Boosted Decision Trees for Multiple Outputs.
// The best joint split of a multi-output node found so far: both sides' sums for
// every output, the condition, and its gain over the node's own score.
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "tree/builder/split_record.hpp"
#include "tree/gain.hpp"

namespace kelvara::tree::builder::multi {

struct Candidate {
  std::vector<GradStats> left;   // one per output
  std::vector<GradStats> right;  // one per output
  // `SplitBin`, `MissingOnly` or `SplitCategories`; categories name the right side.
  SplitCondition condition = MissingOnly{};
  float gain = 0.0f;
  std::uint32_t feature = 0;
  bool default_left = false;  // missing rows were counted on the left

  // Whether a split of `feature` with `gain` replaces this one. A lower feature
  // wins ties, so the result does not depend on which feature is searched first;
  // within a feature the first one found stays. Starting from the fresh
  // candidate, only positive gains are taken.
  bool accepts(float new_gain, std::uint32_t new_feature) const {
    if (!std::isfinite(new_gain)) return false;
    return new_feature < feature ? new_gain >= gain : new_gain > gain;
  }

  // Keeps the better of the two here; the loser's arrays are released.
  void merge(Candidate&& other) {
    if (accepts(other.gain, other.feature)) *this = std::move(other);
    other = Candidate{};
  }
};

}  // namespace kelvara::tree::builder::multi
