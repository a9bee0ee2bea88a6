// The rows that reached one leaf of a grown tree.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvara::tree {

// One finished leaf: its rows (caller's numbering) and its node index.
struct LeafRows {
  std::vector<std::uint32_t> rows;
  std::uint32_t node = 0;
};

}  // namespace kelvara::tree
