// The rows that reached one leaf of a grown tree.
#pragma once

#include <cstdint>
#include <vector>

#include "data/buffer.hpp"

namespace kelvara::tree {

// A list of row ids. Sized without a fill: every list is written in full by
// the partition that makes it, in parallel chunks on a large node.
using RowIds = data::OverwriteVector<std::uint32_t>;

// One finished leaf: its rows (caller's numbering) and its node index.
struct LeafRows {
  RowIds rows;
  std::uint32_t node = 0;
};

}  // namespace kelvara::tree
