/*
 * Derives the children's interaction-constraint state after a split: the sorted path of features
 * used so far, and the features they may still split on.
 */
#include "tree/builder/settings.hpp"

#include <algorithm>
#include <iterator>

namespace kelvara::tree::builder {

std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> BuilderSettings::next_allowed(
    const std::optional<std::vector<std::uint32_t>>& path, std::uint32_t feature) const {
  if (!interaction_sets) return std::nullopt;
  std::vector<std::uint32_t> next = path.value_or(std::vector<std::uint32_t>{});
  const auto at = std::ranges::lower_bound(next, feature);
  // Keeps the path sorted and unique, as includes and set_union need.
  if (at == next.end() || *at != feature) next.insert(at, feature);
  std::vector<std::uint32_t> allowed = next;
  for (const auto& set : *interaction_sets) {
    // Sets {0,1,2} and {1,3}, path {1}, feature 3: only {1,3} contains next, so allowed is {1,3}.
    if (set.empty() || !std::ranges::includes(set, next)) continue;
    std::vector<std::uint32_t> merged;
    merged.reserve(allowed.size() + set.size());
    std::ranges::set_union(allowed, set, std::back_inserter(merged));
    allowed = std::move(merged);
  }
  return std::pair{std::move(next), std::move(allowed)};
}

}  // namespace kelvara::tree::builder
