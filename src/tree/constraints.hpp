// Idea: monotone constraints by bounds, each child held on its side of the midpoint of the two weights.
// Monotone limits on a node's value and how a split divides them between the
// children.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>

namespace kelvara::tree {

struct Bounds {
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// The (left, right) bounds of a split's children: unchanged without a monotone
// sign, else cut at the midpoint of the children's weights, the upper half
// going to the side the sign (mirrored by `upper_left`) makes the larger one.
std::pair<Bounds, Bounds> child_bounds(const Bounds& parent, double left_weight, double right_weight,
                                       std::int8_t monotone, bool upper_left);

}  // namespace kelvara::tree
