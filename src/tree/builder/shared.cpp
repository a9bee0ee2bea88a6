/*
 * Turns the training parameters into per-tree builder settings, narrowing the regularisation
 * values to 32-bit floats, and finishes trees. finalize_leaf_values writes each leaf's value from
 * its gradient sums and bounds, and sum_rows totals a row list's gradient pairs. make fills the
 * sorted, unique interaction sets that next_allowed scans. The config keeps only a pointer to the
 * parameters, so they must outlive it.
 */
#include "tree/builder/shared.hpp"

#include <algorithm>
#include <cmath>

#include "error/invariant.hpp"
#include "tree/builder/split.hpp"

namespace kelvara::tree::builder {

namespace {

// Rounds through float so a value equals what a 32-bit tree stores; for example, 0.7 becomes
// 0.699999988079071.
double as_f32(double v) { return static_cast<double>(static_cast<float>(v)); }

std::int8_t monotone_sign(config::Monotone m) {
  switch (m) {
    case config::Monotone::Increasing:
      return 1;
    case config::Monotone::Decreasing:
      return -1;
    case config::Monotone::None:
      break;
  }
  // Reached for None and for any value outside the listed enumerators.
  return 0;
}

}  // namespace

double resolve_max_delta_step(const config::TrainingParams& params) {
  switch (params.max_delta_step.kind()) {
    case config::MaxDeltaStep::Kind::Default:
      // Poisson's exponential link needs a bounded step by default.
      return params.objective.kind() == objective::ObjectiveKind::CountPoisson ? as_f32(0.7) : 0.0;
    case config::MaxDeltaStep::Kind::Unbounded:
      return 0.0;
    case config::MaxDeltaStep::Kind::Bounded:
      return as_f32(params.max_delta_step.bound());
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return 0.0;
}

BuilderConfig BuilderConfig::make(const config::TrainingParams& params) {
  BuilderConfig c;
  // Without constraints interaction_sets stays nullopt, so next_allowed returns nullopt.
  if (!params.interaction_constraints.empty()) {
    auto& sets = c.interaction_sets.emplace();
    sets.reserve(params.interaction_constraints.size());
    for (const auto& set : params.interaction_constraints) {
      std::vector<std::uint32_t> s = set;
      // Sorting and deduplicating lets next_allowed test containment with includes; for example,
      // {3,1,3} becomes {1,3}.
      std::ranges::sort(s);
      s.erase(std::unique(s.begin(), s.end()), s.end());
      sets.push_back(std::move(s));
    }
  }
  c.monotone.reserve(params.monotone_constraints.size());
  for (const auto m : params.monotone_constraints) c.monotone.push_back(monotone_sign(m));
  c.params = &params;
  c.weights = WeightParams{as_f32(params.lambda), as_f32(params.alpha), resolve_max_delta_step(params),
                           as_f32(params.min_child_weight)};
  return c;
}

std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> BuilderConfig::next_allowed(
    const std::optional<std::vector<std::uint32_t>>& path, std::uint32_t feature) const {
  if (!interaction_sets) return std::nullopt;
  std::vector<std::uint32_t> next = path.value_or(std::vector<std::uint32_t>{});
  const auto at = std::ranges::lower_bound(next, feature);
  if (at == next.end() || *at != feature) next.insert(at, feature);
  std::vector<std::uint32_t> allowed = next;
  for (const auto& set : *interaction_sets) {
    // A set counts only if it holds every feature on the path; its features then join the allowed
    // list.
    if (set.empty() || !std::ranges::includes(set, next)) continue;
    std::vector<std::uint32_t> merged;
    merged.reserve(allowed.size() + set.size());
    std::ranges::set_union(allowed, set, std::back_inserter(merged));
    allowed = std::move(merged);
  }
  return std::pair{std::move(next), std::move(allowed)};
}

void finalize_leaf_values(std::span<Node> nodes, std::span<const GradStats> stats, std::span<const Bounds> bounds,
                          const WeightParams& weights) {
  // stats and bounds are indexed by node number, so they may be longer than nodes but not shorter.
  if (nodes.size() > stats.size() || nodes.size() > bounds.size()) {
    error::broken_invariant("leaf statistics must cover every node");
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_leaf()) continue;
    const GradStats& s = stats[i];
    const Bounds& b = bounds[i];
    // Written as a negated comparison so that a NaN bound also fails.
    if (!(b.lower <= b.upper)) error::broken_invariant("node bounds must be ordered and not NaN");
    double w = 0.0;
    // A leaf with no positive hessian, or one lighter than min_child_weight, keeps weight 0.
    // Example: G=3, H=2, lambda=1, alpha=0.5 gives w=-2.5/3≈-0.833, and max_delta_step 0.5 clips
    // it to -0.5.
    if (!(s.sum_hess <= 0.0 || s.sum_hess < weights.min_child_weight)) {
      w = -soft_threshold(s.sum_grad, weights.alpha) / (s.sum_hess + weights.lambda);
      if (weights.max_delta_step > 0.0) w = std::clamp(w, -weights.max_delta_step, weights.max_delta_step);
    }
    // A leaf too light to weigh still respects its bounds.
    w = std::clamp(w, b.lower, b.upper);
    // Narrowed to float, as nodes store leaf values.
    nodes[i].leaf_value = static_cast<float>(w);
  }
}

GradStats sum_rows(std::span<const objective::GradPair> gpair, std::span<const std::uint32_t> rows) {
  GradStats s;
  for (const std::uint32_t r : rows) {
    // Each row is checked against the gradient pairs before it is read.
    if (r >= gpair.size()) error::broken_invariant("row index beyond the gradient pairs");
    s.add(gpair[r]);
  }
  return s;
}

}  // namespace kelvara::tree::builder
