// Reference: Chen & Guestrin 2016 (XGBoost), Section 2.2, Eq. 5-7: second-order leaf weights and split gain.
// The regularised second-order gain of a split and the weights of its children.
#pragma once

#include <cmath>
#include <cstdint>

#include "tree/builder/settings.hpp"
#include "tree/constraints.hpp"
#include "tree/gain.hpp"

namespace kelvara::tree::builder {

// Soft threshold of a gradient sum by alpha.
inline double soft_threshold(double g, double alpha) {
  if (g > alpha) return g - alpha;
  if (g < -alpha) return g + alpha;
  return 0.0;
}

// -T(G) / (H + lambda), then clipped to max_delta_step when that is not 0.
inline double clipped_weight(const WeightParams& p, double g, double h) {
  double w = -soft_threshold(g, p.alpha) / (h + p.lambda);
  if (p.max_delta_step != 0.0 && std::fabs(w) > p.max_delta_step) w = std::copysign(p.max_delta_step, w);
  return w;
}

// NaN passes through, as it fails both comparisons.
inline float clamp_weight(float w, double lower, double upper) {
  const float lo = static_cast<float>(lower), hi = static_cast<float>(upper);
  if (w < lo) return lo;
  if (w > hi) return hi;
  return w;
}

// Twice the regularised loss at w (w at its 32-bit value), narrowed to f32.
inline float objective_term(const WeightParams& p, double g, double h, float w) {
  const double abs_w = static_cast<double>(std::fabs(w));
  const double w_sq = static_cast<double>(w * w);
  const double wd = static_cast<double>(w);
  return static_cast<float>(2.0 * p.alpha * abs_w + (2.0 * g * wd + (h + p.lambda) * w_sq));
}

// The bounded weight of a node or child.
inline float bounded_weight(const WeightParams& p, double g, double h, const Bounds& b) {
  return clamp_weight(static_cast<float>(clipped_weight(p, g, h)), b.lower, b.upper);
}

// A node's own score, the base its splits' gains are measured from.
inline float node_score(const WeightParams& p, const GradStats& s, const Bounds& b) {
  return -objective_term(p, s.sum_grad, s.sum_hess, bounded_weight(p, s.sum_grad, s.sum_hess, b));
}

struct SplitScore {
  std::uint32_t valid = 0;
  float gain = 0.0f;
  float left_weight = 0.0f;
  float right_weight = 0.0f;
};

// Scores the candidate splits of one feature of one node.
struct SplitScorer {
  const WeightParams* weights = nullptr;
  Bounds bounds;
  float parent_score = 0.0f;
  std::int8_t monotone = 0;

  SplitScore loss_chg(double gl, double hl, double gr, double hr) const {
    const WeightParams& p = *weights;
    if (!(hr >= p.min_child_weight && hl > 0.0 && hr > 0.0 && hl >= p.min_child_weight)) return {};
    const float wl = bounded_weight(p, gl, hl, bounds);
    const float wr = bounded_weight(p, gr, hr, bounds);
    if (monotone > 0 && !(wl <= wr)) return {};
    if (monotone < 0 && !(wl >= wr)) return {};
    const float gain = (-objective_term(p, gr, hr, wr) - objective_term(p, gl, hl, wl)) - parent_score;
    return {1, gain, wl, wr};
  }
};

}  // namespace kelvara::tree::builder
