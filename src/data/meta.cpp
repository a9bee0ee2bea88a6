/*
 * Builds group offsets from group sizes, checks that labels, weights and label bounds match the
 * row and target counts, and spreads row weights over label cells. cell_weights runs check_layout
 * first, so its loop can rely on there being exactly n_rows weights.
 */
#include "data/meta.hpp"

#include <fmt/format.h>

#include <limits>

namespace kelvara::data {

GroupInfo GroupInfo::from_sizes(std::span<const std::uint64_t> sizes) {
  GroupInfo info;
  info.offsets.reserve(sizes.size() + 1);
  std::uint64_t total = 0;
  for (std::uint64_t size : sizes) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Saturates rather than wraps: sizes {3, max} give offsets {0, 3, max}, and every later offset
    // stays at max.
    total = size > max - total ? max : total + size;
    info.offsets.push_back(total);
  }
  return info;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> GroupInfo::iter_ranges() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  // One range per adjacent pair of offsets; a single offset or none gives no ranges.
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) ranges.emplace_back(offsets[i], offsets[i + 1]);
  return ranges;
}

Status MetaInfo::check_layout() const {
  if (labels) {
    // Rejects a product that would overflow before the size comparison, so n_rows * n_targets
    // below cannot wrap; zero targets skip this test.
    if (n_targets != 0 && n_rows > std::numeric_limits<std::uint64_t>::max() / n_targets) {
      return fail(
          error::invalid_data("labels", fmt::format("{} targets for {} rows exceed 2^64 labels", n_targets, n_rows)));
    }
    if (labels->size() != n_rows * n_targets) {
      return fail(error::invalid_data(
          "labels", fmt::format("{} labels for {} rows of {} targets", labels->size(), n_rows, n_targets)));
    }
  }
  if (weights && weights->size() != n_rows) {
    return fail(error::invalid_data("weights", fmt::format("{} weights for {} rows", weights->size(), n_rows)));
  }
  if (label_bounds) {
    if (label_bounds->lower.size() != n_rows) {
      return fail(error::invalid_data(
          "label_lower_bound", fmt::format("{} label_lower_bound for {} rows", label_bounds->lower.size(), n_rows)));
    }
    if (label_bounds->upper.size() != n_rows) {
      return fail(error::invalid_data(
          "label_upper_bound", fmt::format("{} label_upper_bound for {} rows", label_bounds->upper.size(), n_rows)));
    }
  }
  return {};
}

Result<std::optional<std::vector<float>>> MetaInfo::cell_weights() const {
  KV_CHECK(check_layout());
  if (!labels) {
    return fail(error::invalid_data("labels", fmt::format("0 labels for {} rows of 1 targets", n_rows)));
  }
  if (!weights) return std::optional<std::vector<float>>{};
  std::vector<float> cells;
  cells.reserve(n_rows * n_targets);
  // Row-major cells: weights {2, 5} with 3 targets give {2, 2, 2, 5, 5, 5}.
  for (float w : *weights) cells.insert(cells.end(), n_targets, w);
  return std::optional<std::vector<float>>(std::move(cells));
}

}  // namespace kelvara::data
