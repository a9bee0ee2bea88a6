// Idea: a stable partition of a node's row list, as the row sets of histogram tree growing (LightGBM).
// Dividing a node's rows between its children by the split feature's bins,
// each child keeping the parent's order, and the children's histograms from
// one build and one subtraction.
//
// Runs. A node's rows are cut into chunks of kPartitionChunk rows, routed in
// parallel and joined in chunk order; each chunk is routed in runs of 1024
// rows without a branch on the side: every row is written to both run
// buffers and only its own side's end moves on.
//
//   rows         r0 r1 r2 r3 r4 r5        sides  L R R L R L
//   run buffers  left  [r0 r3 r5 . . .]   right [r1 r2 r4 . . .]
//                        nl = 3                   nr = 3
//   after a run  left list  += left[0 .. nl),  right list += right[0 .. nr)
//
//   chunks       | chunk 0 | chunk 1 | chunk 2 |   (in parallel)
//   left list    L(chunk 0) L(chunk 1) L(chunk 2)   each in the parent's order
//   right list   R(chunk 0) R(chunk 1) R(chunk 2)
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/bin_index.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/builder/split_record.hpp"
#include "tree/gain.hpp"
#include "tree/hist/hist.hpp"
#include "tree/leaf_rows.hpp"

namespace kelvara::tree::builder {

using RowList = RowIds;
using RowLists = std::pair<RowList, RowList>;  // (left, right)

// Routed in one pass below this many rows (or on a single-threaded pool).
inline constexpr std::size_t kPartitionParallelRows = 0x8000;
// Rows per partition task.
inline constexpr std::size_t kPartitionChunk = 0x4000;

// Routes every row of a node to (left, right) by the split on `feature`.
RowLists partition_rows(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::uint32_t feature,
                        const SplitCondition& condition, bool default_left);

// The categorical half: rows whose category is listed go left.
RowLists partition_categorical(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                               std::uint32_t feature, bool default_left, std::span<const std::uint32_t> codes);

// (left, right) histograms: the smaller child's built, the larger one the
// parent's (taken over) minus it.
std::pair<std::vector<GradStats>, std::vector<GradStats>> child_histograms(
    const tree::hist::HistogramBackend& backend, const data::GHistIndex& index,
    std::span<const GradPair> gpair, std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
    std::vector<GradStats> parent);

}  // namespace kelvara::tree::builder
