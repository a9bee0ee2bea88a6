// Idea: monotone constraints by bounds, each child held on its side of the midpoint of the two weights.
#include "tree/constraints.hpp"

#include <cmath>

namespace kelvara::tree {

std::pair<Bounds, Bounds> child_bounds(const Bounds& parent, double left_weight, double right_weight,
                                       std::int8_t monotone, bool upper_left) {
  if (monotone == 0) return {parent, parent};
  // Halving first keeps the midpoint finite for weights near the f64 limit.
  constexpr double kHalfMax = 8.988465674311579e307;
  const double mid = std::fabs(left_weight) <= kHalfMax && std::fabs(right_weight) <= kHalfMax
                         ? (left_weight + right_weight) / 2.0
                         : left_weight / 2.0 + right_weight / 2.0;
  const Bounds low{parent.lower, mid};
  const Bounds high{mid, parent.upper};
  if ((monotone > 0) != upper_left) return {low, high};
  return {high, low};
}

}  // namespace kelvara::tree
