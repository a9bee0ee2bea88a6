// Query groups as the ranking metrics and losses walk them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "data/meta.hpp"

namespace kelvara::data {

// The non-empty (begin, end) ranges of well-formed groups over n_rows; otherwise
// all rows as one range (none when there are no rows).
std::vector<std::pair<std::uint64_t, std::uint64_t>> group_ranges(std::uint64_t n_rows, const data::GroupInfo* groups);

}  // namespace kelvara::data
