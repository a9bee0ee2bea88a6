// The split a node search settles on: its condition (categories, a threshold, a
// bin or missing-only), gain, child sums and weights, feature and default side.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "tree/gain.hpp"

namespace kelvara::tree::builder {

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

}  // namespace kelvara::tree::builder
