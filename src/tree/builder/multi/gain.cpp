// Reference: Zhang & Jung 2021, GBDT-MO: Gradient-Boosted Decision Trees for Multiple Outputs.
// Weights, node scores and the joint gain of a split over all outputs.
#include <cmath>
#include <limits>

#include "error/invariant.hpp"
#include "tree/builder/multi/grow.hpp"
#include "tree/builder/split.hpp"

namespace kelvara::tree::builder::multi {

namespace {

// Twice the regularised loss of one side at w, in f64 and not narrowed; a
// 32-bit weight forms |w| and w*w in f32.
double objective_at(const WeightParams& p, double g, double h, float w) {
  const double abs_w = static_cast<double>(std::fabs(w));
  const double w_sq = static_cast<double>(w * w);
  return 2.0 * p.alpha * abs_w + (2.0 * g * static_cast<double>(w) + (h + p.lambda) * w_sq);
}

double objective_at(const WeightParams& p, double g, double h, double w) {
  return 2.0 * p.alpha * std::fabs(w) + (2.0 * g * w + (h + p.lambda) * (w * w));
}

// One side's best score without bounds: its loss reduction at its own weight.
double side_score(const WeightParams& p, const GradStats& s) {
  if (!(s.sum_hess > 0.0)) return 0.0;
  if (p.max_delta_step == 0.0) {
    const double t = soft_threshold(s.sum_grad, p.alpha);
    return t * t / (s.sum_hess + p.lambda);
  }
  return -objective_at(p, s.sum_grad, s.sum_hess, clipped_weight(p, s.sum_grad, s.sum_hess));
}

}  // namespace

void Grow::check_node(std::uint64_t n) const {
  const std::uint64_t k = n_outputs;
  if (n >= node_scores.size() || (n + 1) * k > node_sums.size()) {
    error::broken_invariant("multi-output node index outside the per-node arrays");
  }
  if (has_bounds() && ((n + 1) * k > lower.size() || (n + 1) * k > upper.size())) {
    error::broken_invariant("multi-output node index outside the per-node bounds");
  }
}

float Grow::bounded(std::uint64_t n, std::uint32_t k, float w) const {
  if (!has_bounds()) return w;
  const std::uint64_t i = n * n_outputs + k;
  if (k >= n_outputs || i >= lower.size() || i >= upper.size()) {
    error::broken_invariant("multi-output node index outside the per-node bounds");
  }
  const float lo = lower[i], hi = upper[i];
  return w < lo ? lo : (hi < w ? hi : w);
}

float Grow::weight(std::uint64_t n, std::uint32_t k, double g, double h) const {
  const WeightParams& p = config->weights;
  float w = h > 0.0 ? static_cast<float>(clipped_weight(p, g, h)) : 0.0f;
  return bounded(n, k, w);
}

float Grow::common_weight(std::uint64_t n, std::uint32_t k, const GradStats& left, const GradStats& right) const {
  const WeightParams& p = config->weights;
  WeightParams both = p;
  both.alpha = 2.0 * p.alpha;
  both.lambda = 2.0 * p.lambda;
  const double g = left.sum_grad + right.sum_grad;
  const double h = left.sum_hess + right.sum_hess;
  float w = h > 0.0 ? static_cast<float>(clipped_weight(both, g, h)) : 0.0f;
  return bounded(n, k, w);
}

double Grow::node_score(std::uint64_t n) const {
  check_node(n);
  if ((n + 1) * n_outputs > node_weights.size()) error::broken_invariant("multi-output node without weights");
  const WeightParams& p = config->weights;
  double score = 0.0;
  for (std::uint32_t k = 0; k < n_outputs; ++k) {
    const GradStats& s = node_sums[n * n_outputs + k];
    score -= objective_at(p, s.sum_grad, s.sum_hess, node_weights[n * n_outputs + k]);
  }
  return score;
}

double Grow::split_gain(std::uint64_t n, std::int8_t monotone, std::span<const GradStats> left,
                        std::span<const GradStats> right) const {
  const WeightParams& p = config->weights;
  const std::uint32_t K = n_outputs;
  // Validity looks at the mean hessian per output, so one output with little
  // hessian does not veto a split the others support.
  double hl = 0.0, hr = 0.0;
  for (std::uint32_t k = 0; k < K; ++k) {
    hl += left[k].sum_hess;
    hr += right[k].sum_hess;
  }
  const double mean_l = hl / K, mean_r = hr / K;
  constexpr double kRefused = -std::numeric_limits<double>::infinity();
  if (!(mean_l >= p.min_child_weight && mean_r >= p.min_child_weight && mean_l > 0.0 && mean_r > 0.0)) {
    return kRefused;
  }
  double score = 0.0;
  if (!has_bounds()) {
    for (std::uint32_t k = 0; k < K; ++k) {
      score += side_score(p, left[k]);
      score += side_score(p, right[k]);
    }
    return score;
  }
  for (std::uint32_t k = 0; k < K; ++k) {
    const GradStats& l = left[k];
    const GradStats& r = right[k];
    float wl = weight(n, k, l.sum_grad, l.sum_hess);
    float wr = weight(n, k, r.sum_grad, r.sum_hess);
    // A pair in the wrong monotone order is scored at its common weight rather
    // than refused: the builder repairs such children the same way.
    const bool ordered = monotone == 0 || (monotone > 0 && wl <= wr) || (monotone < 0 && wl >= wr);
    if (!ordered) wl = wr = common_weight(n, k, l, r);
    score -= objective_at(p, l.sum_grad, l.sum_hess, wl);
    score -= objective_at(p, r.sum_grad, r.sum_hess, wr);
  }
  return score;
}

}  // namespace kelvara::tree::builder::multi
