// Reference: Chen & Guestrin 2016 (XGBoost), Section 2.2, Eq. 5: the leaf weight -G / (H + lambda).
#include "tree/builder/leaves.hpp"

#include <algorithm>
#include <cmath>

#include "error/invariant.hpp"
#include "tree/builder/split.hpp"

namespace kelvara::tree::builder {

// Only leaves are written; stats and bounds are indexed by node and may be longer than `nodes`.
void finalize_leaf_values(std::span<Node> nodes, std::span<const GradStats> stats, std::span<const Bounds> bounds,
                          const WeightParams& weights) {
  if (nodes.size() > stats.size() || nodes.size() > bounds.size()) {
    error::broken_invariant("leaf statistics must cover every node");
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_leaf()) continue;
    const GradStats& s = stats[i];
    const Bounds& b = bounds[i];
    // A NaN bound fails this test too, because every comparison with NaN is false.
    if (!(b.lower <= b.upper)) error::broken_invariant("node bounds must be ordered and not NaN");
    double w = 0.0;
    // Hessian at or below zero, or under min_child_weight, leaves the weight at 0; max_delta_step
    // then clips a computed weight before the bounds do.
    if (!(s.sum_hess <= 0.0 || s.sum_hess < weights.min_child_weight)) {
      w = -soft_threshold(s.sum_grad, weights.alpha) / (s.sum_hess + weights.lambda);
      if (weights.max_delta_step > 0.0) w = std::clamp(w, -weights.max_delta_step, weights.max_delta_step);
    }
    // A leaf too light to weigh still respects its bounds.
    w = std::clamp(w, b.lower, b.upper);
    nodes[i].leaf_value = static_cast<float>(w);
  }
}

GradStats sum_rows(std::span<const GradPair> gpair, std::span<const std::uint32_t> rows) {
  GradStats s;
  for (const std::uint32_t r : rows) {
    // A row index past the gradient pairs stops the build instead of reading out of range.
    if (r >= gpair.size()) error::broken_invariant("row index beyond the gradient pairs");
    s.add(gpair[r]);
  }
  return s;
}

}  // namespace kelvara::tree::builder
