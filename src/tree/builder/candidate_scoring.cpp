// Reference: Geurts, Ernst & Wehenkel 2006, Extremely Randomized Trees, Section 2; path smoothing as in LightGBM.
#include "tree/builder/candidate_scoring.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <vector>

#include "error/invariant.hpp"

namespace kelvara::tree::builder::scoring {

namespace {

// Aborts through broken_invariant when either bound is NaN or the bounds cross; equal bounds,
// which pin a weight to one value, pass.
void check_bounds(double lower, double upper) {
  if (std::isnan(lower) || std::isnan(upper) || lower > upper) error::broken_invariant("node bounds cross");
}

// A NaN weight fails both tests and comes back unchanged; the bounds' order is checked beforehand
// by check_bounds.
double clamp_to(double w, double lower, double upper) {
  if (w < lower) return lower;
  if (w > upper) return upper;
  return w;
}

// IEEE total order of an f64 as a signed integer key (-0.0 before +0.0, NaN last).
std::int64_t total_order_key(double v) {
  // For a negative value the arithmetic shift gives all ones, so the XOR flips every bit but the
  // sign and larger magnitudes get smaller keys, while positive values keep their bits; for
  // example -0.0 maps to -1 and +0.0 to 0.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// One side's score and weight in the unsmoothed categorical sweep; absent when
// the monotone order fails is decided by the caller.
struct Side {
  double score = 0.0;
  double weight = 0.0;
};

}  // namespace

// Blends the node's clipped weight with the parent output `weight` by row count: with path_smooth
// 2, 8 rows, raw -0.5 and parent 0.1, w = 0.8·(-0.5) + 0.2·0.1 = -0.38. parent_score stays 0 when
// the hessian is not positive or is below min_child_weight.
Smoothed Smoothed::make(const WeightParams& p, double path_smooth, std::uint64_t n_rows, double weight,
                        const GradStats& sums) {
  Smoothed s;
  s.path_smooth = path_smooth;
  s.count = static_cast<double>(n_rows);
  s.parent_output = weight;
  s.count_per_hess = s.count / sums.sum_hess;
  const double h = sums.sum_hess;
  if (h > 0.0 && h >= p.min_child_weight) {
    const double raw = clipped_weight(p, sums.sum_grad, h);
    const double w = (s.count / (path_smooth + s.count)) * raw + (path_smooth / (path_smooth + s.count)) * weight;
    s.parent_score = -(w * (2.0 * soft_threshold(sums.sum_grad, p.alpha)) + w * w * (h + p.lambda));
  }
  return s;
}

SmoothedScore Smoothed::score(const WeightParams& p, std::int8_t monotone, double gl, double hl, double gr, double hr,
                              double lower, double upper) const {
  // Both children need positive hessian of at least min_child_weight; any failure, NaN included,
  // gives an invalid score.
  if (!(hr >= p.min_child_weight && hl > 0.0 && hr > 0.0 && hl >= p.min_child_weight)) return {};
  check_bounds(lower, upper);
  // The left row count is estimated from its hessian share: 10 rows over hessian 5 give
  // count_per_hess 2, so hl = 1.6 gives 3 rows and the right side 7. A NaN or negative estimate
  // becomes 0, and the cap keeps nr from going negative.
  double nl = std::round(hl * count_per_hess);
  if (!(nl >= 0.0)) nl = 0.0;
  if (nl > count) nl = count;
  const double nr = count - nl;
  const double s = path_smooth;
  // Each child's weight is pulled towards the parent output by its own estimated count, so fewer
  // rows mean more smoothing, and is then clamped into the node's bounds.
  const auto smooth = [&](double n, double g, double h) {
    const double w = parent_output * (s / (n + s)) + (n / (n + s)) * clipped_weight(p, g, h);
    return clamp_to(w, lower, upper);
  };
  const double wl = smooth(nl, gl, hl);
  const double wr = smooth(nr, gr, hr);
  if (monotone > 0 && !(wl <= wr)) return {};
  if (monotone < 0 && !(wl >= wr)) return {};
  const auto side = [&](double w, double g, double h) {
    return -(w * ((h + p.lambda) * w) + w * (2.0 * soft_threshold(g, p.alpha)));
  };
  // Each side is scored at its smoothed, clamped weight rather than at its optimum, minus the
  // smoothed parent score from make.
  return {true, side(wl, gl, hl) + side(wr, gr, hr) - parent_score, wl, wr};
}

float plain_parent_score(const WeightParams& p, const GradStats& sums, const Bounds& bounds) {
  return sums.sum_hess > 0.0 ? node_score(p, sums, bounds) : 0.0f;
}

bool offer_split(BestSplit& best, float gain, const SplitCondition& condition, const GradStats& left,
                 const GradStats& right, double left_weight, double right_weight, std::uint32_t feature,
                 bool default_left) {
  // NaN gains fail both comparisons too; comparing in f32 makes gains that differ only below float
  // precision tie, and ties go to the lower feature.
  if (std::isinf(gain)) return false;
  const float current = static_cast<float>(best.gain);
  if (!(gain > current || (gain == current && feature < best.feature))) return false;
  best.condition = condition;
  best.gain = static_cast<double>(gain);
  best.left = left;
  best.right = right;
  best.left_weight = left_weight;
  best.right_weight = right_weight;
  best.feature = feature;
  best.default_left = default_left;
  best.flags = 0;
  return true;
}

void Candidate::offer_numeric(BestSplit& best, const SplitCondition& condition, const GradStats& left,
                              const GradStats& right, bool default_left) const {
  // Smoothed nodes store their weights rounded to float precision; otherwise the variant holds the
  // plain parent score for a SplitScorer.
  if (const auto* sm = std::get_if<Smoothed>(&scoring)) {
    const SmoothedScore s = sm->score(*weights, monotone, left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess,
                                      bounds.lower, bounds.upper);
    if (!s.valid) return;
    offer_split(best, static_cast<float>(s.gain), condition, left, right,
                static_cast<double>(static_cast<float>(s.left_weight)),
                static_cast<double>(static_cast<float>(s.right_weight)), feature, default_left);
    return;
  }
  const SplitScorer scorer{weights, bounds, std::get<float>(scoring), monotone};
  const SplitScore s = scorer.loss_chg(left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess);
  if (s.valid == 0) return;
  offer_split(best, s.gain, condition, left, right, s.left_weight, s.right_weight, feature, default_left);
}

void Candidate::categorical(BestSplit& best, std::span<const CategoryEntry> bins, rng::Rng* random) const {
  const WeightParams& p = *weights;
  // Categories without positive hessian never join the set; whatever `total` holds beyond the kept
  // prefix falls on the right.
  std::vector<CategoryEntry> entries;
  for (const CategoryEntry& e : bins) {
    if (e.stats.sum_hess > 0.0) entries.push_back(e);
  }
  const std::size_t n = entries.size();
  if (n < 2) return;
  std::vector<std::int64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Ascending g/(h+λ) is descending unclipped weight -g/(h+λ); stable_sort keeps input order
    // among equal keys.
    keys[i] = total_order_key(entries[i].stats.sum_grad / (entries[i].stats.sum_hess + p.lambda));
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  // Without any monotone feature the weight is reported as 0 and, when max_delta_step is 0, the
  // score is t²/(h+λ) directly. With constraints the weight is clipped by max_delta_step, then by
  // the node bounds, and returned for the order check.
  const auto unsmoothed_side = [&](double g, double h, bool bounded) -> Side {
    if (!bounded) {
      if (h <= 0.0) return {};
      const double t = soft_threshold(g, p.alpha);
      if (p.max_delta_step == 0.0) return {t * t / (h + p.lambda), 0.0};
      double w = -t / (h + p.lambda);
      w = std::clamp(w, -p.max_delta_step, p.max_delta_step);
      return {-(w * (h + p.lambda) * w + w * 2.0 * t), 0.0};
    }
    const double t = soft_threshold(g, p.alpha);
    double w = h <= 0.0 ? 0.0 : -t / (h + p.lambda);
    if (p.max_delta_step > 0.0) w = std::clamp(w, -p.max_delta_step, p.max_delta_step);
    check_bounds(bounds.lower, bounds.upper);
    w = clamp_to(w, bounds.lower, bounds.upper);
    return {h <= 0.0 ? 0.0 : -(w * (h + p.lambda) * w + w * 2.0 * t), w};
  };

  // Starting from the best gain so far, a prefix is recorded only if it beats the last recorded
  // gain by more than 1e-6.
  double running = best.gain;
  std::size_t first = 1, last = n - 1;
  // With a generator just one prefix length, 1 + below(n - 1), is scored; the shorter prefixes are
  // summed first.
  if (random != nullptr) {
    first = 1 + static_cast<std::size_t>(random->below(n - 1));
    last = first;
  }
  GradStats left;
  for (std::size_t k = 1; k < first; ++k) left += entries[order[k - 1]].stats;
  for (std::size_t k = first; k <= last; ++k) {
    left += entries[order[k - 1]].stats;
    const GradStats right = total - left;
    double gain = 0.0, wl = 0.0, wr = 0.0;
    if (const auto* sm = std::get_if<Smoothed>(&scoring)) {
      const SmoothedScore s = sm->score(p, monotone, left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess,
                                        bounds.lower, bounds.upper);
      if (!s.valid) continue;
      gain = s.gain;
      wl = s.left_weight;
      wr = s.right_weight;
    } else {
      if (left.sum_hess < p.min_child_weight || right.sum_hess < p.min_child_weight) continue;
      const Side l = unsmoothed_side(left.sum_grad, left.sum_hess, any_monotone);
      const Side r = unsmoothed_side(right.sum_grad, right.sum_hess, any_monotone);
      if (any_monotone) {
        if (monotone > 0 && l.weight > r.weight) continue;
        if (monotone < 0 && l.weight < r.weight) continue;
      }
      gain = l.score + r.score - static_cast<double>(std::get<float>(scoring));
      wl = l.weight;
      wr = r.weight;
    }
    if (!(gain > running + 1e-6) || !std::isfinite(static_cast<float>(gain))) continue;
    running = gain;
    // The left set is the first k sorted categories, kept in sort order; missing rows are outside
    // it, so default_left is false.
    std::vector<std::uint32_t> codes(k);
    for (std::size_t i = 0; i < k; ++i) codes[i] = entries[order[i]].code;
    best.condition = SplitCategories{std::move(codes)};
    best.gain = gain;
    best.left = left;
    best.right = right;
    best.left_weight = wl;
    best.right_weight = wr;
    best.feature = feature;
    best.default_left = false;
    best.flags = 0;
  }
}

}  // namespace kelvara::tree::builder::scoring
