/*
 * Turns query-group offsets into row ranges, or one range over all rows when the offsets don't
 * fit.
 */
#include "data/group_ranges.hpp"

#include <algorithm>

namespace kelvara::data {

std::vector<std::pair<std::uint64_t, std::uint64_t>> group_ranges(std::uint64_t n_rows, const data::GroupInfo* groups) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (groups) {
    const auto& b = groups->offsets;
    if (!b.empty() && b.front() == 0 && b.back() == n_rows && std::is_sorted(b.begin(), b.end())) {
      for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        // Empty groups are dropped: offsets {0, 2, 2, 5} give (0, 2) and (2, 5).
        if (b[i] < b[i + 1]) ranges.emplace_back(b[i], b[i + 1]);
      }
      return ranges;
    }
  }
  if (n_rows > 0) ranges.emplace_back(0, n_rows);
  return ranges;
}

}  // namespace kelvara::data
