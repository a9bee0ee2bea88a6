#include "tree/builder/settings.hpp"

#include <algorithm>
#include <iterator>

namespace kelvara::tree::builder {

namespace {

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
  return 0;
}

}  // namespace

BuilderConfig BuilderConfig::make(const config::TrainingParams& params) {
  BuilderConfig c;
  if (!params.interaction_constraints.empty()) {
    auto& sets = c.interaction_sets.emplace();
    sets.reserve(params.interaction_constraints.size());
    for (const auto& set : params.interaction_constraints) {
      std::vector<std::uint32_t> s = set;
      std::ranges::sort(s);
      s.erase(std::unique(s.begin(), s.end()), s.end());
      sets.push_back(std::move(s));
    }
  }
  c.monotone.reserve(params.monotone_constraints.size());
  for (const auto m : params.monotone_constraints) c.monotone.push_back(monotone_sign(m));
  c.weights = WeightParams{as_f32(params.lambda), as_f32(params.alpha), as_f32(params.resolved_max_delta_step()),
                           as_f32(params.min_child_weight)};
  c.gamma = params.gamma;
  c.max_depth = params.max_depth;
  c.max_leaves = params.max_leaves;
  c.grow_policy = params.grow_policy;
  c.path_smooth = params.path_smooth;
  c.extra_trees = params.extra_trees;
  c.quantized = params.use_quantized_grad;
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
    if (set.empty() || !std::ranges::includes(set, next)) continue;
    std::vector<std::uint32_t> merged;
    merged.reserve(allowed.size() + set.size());
    std::ranges::set_union(allowed, set, std::back_inserter(merged));
    allowed = std::move(merged);
  }
  return std::pair{std::move(next), std::move(allowed)};
}

}  // namespace kelvara::tree::builder
