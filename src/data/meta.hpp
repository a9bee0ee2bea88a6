// The per-row meta information that losses and metrics read, as a borrowed
// view, and the query-group boundaries of a data set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace kelvara::data {

// Query groups: consecutive row ranges; offsets[0] = 0, offsets.back() = rows.
struct GroupInfo {
  std::vector<std::uint64_t> offsets{0};

  // Boundaries from group sizes; sums saturate at the largest 64-bit value.
  static GroupInfo from_sizes(std::span<const std::uint64_t> sizes);

  std::size_t num_groups() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  // The (begin, end) row range of each group, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> iter_ranges() const;
  std::pair<std::uint64_t, std::uint64_t> range(std::size_t group) const {
    return {offsets[group], offsets[group + 1]};
  }

  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

struct LabelBounds {
  std::span<const float> lower;
  std::span<const float> upper;
};

// Borrows from the data set it describes; copying copies references only.
struct MetaInfo {
  std::uint64_t n_rows = 0;
  std::optional<std::span<const float>> labels;
  std::uint64_t n_targets = 1;
  std::optional<std::span<const float>> weights;
  std::optional<LabelBounds> label_bounds;
  const GroupInfo* groups = nullptr;

  // Checks that every present vector fits the row and target counts.
  Status check_layout() const;
  // Each row weight repeated over the label columns; nullopt when unweighted.
  Result<std::optional<std::vector<float>>> cell_weights() const;
};

}  // namespace kelvara::data
