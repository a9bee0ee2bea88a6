// Idea: a stable partition of a node's row list, as the row sets of histogram tree growing (LightGBM).
// Dividing a node's rows between its children by the split feature's bins,
// each child keeping the parent's order, and the children's histograms from
// one build and one subtraction.
//
// In place (as XGBoost's hist row partitioning): a tree keeps every row in one
// list and a node owns a stretch of it, which its split divides into the left
// child's stretch and the right child's, with a scratch list as long for the
// moves. No list is allocated per node, so the working memory stays flat over
// a run instead of spreading over the allocator's per-thread heaps.
//
// No branch on the side: every row is written to both sides' next slots and
// only its own side's end moves on.
//
//   rows         r0 r1 r2 r3 r4 r5        sides  L R R L R L
//   left  (in place)   [r0 r3 r5 . . .]   nl = 3
//   right (scratch)    [r1 r2 r4 . . .]   nr = 3, then copied behind the left
//
// Large nodes are routed in chunks in parallel and joined in chunk order, so
// both children keep the parent's order (see chunked() for the moves).
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist_index.hpp"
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

// Divides a node's rows in place: the rows going left first, then the rows
// going right, each side in the node's order; returns how many went left.
// `scratch` (at least as long as `rows`, any contents) is overwritten; nodes
// on disjoint rows and scratch may be divided at the same time.
std::size_t partition_in_place(const data::GHistIndex& index, std::span<std::uint32_t> rows,
                               std::span<std::uint32_t> scratch, std::uint32_t feature, const SplitCondition& condition,
                               bool default_left);

// Per bin of the split's feature (counted from its first bin), whether the
// split sends the bin's rows left; a missing row takes the default side.
std::vector<std::uint8_t> left_bins(const data::HistCuts& cuts, std::uint32_t feature, const SplitCondition& condition);

// The same division into two new lists (left, right).
RowLists partition_rows(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::uint32_t feature,
                        const SplitCondition& condition, bool default_left);

// (left, right) histograms: the smaller child's built, the larger one the
// parent's (taken over) minus it.
std::pair<std::vector<GradStats>, std::vector<GradStats>> child_histograms(
    const tree::hist::HistogramBackend& backend, const data::GHistIndex& index, std::span<const GradPair> gpair,
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right, std::vector<GradStats> parent);
// The same, building the smaller child into `built` (as long as the parent,
// every cell zero).
std::pair<std::vector<GradStats>, std::vector<GradStats>> child_histograms(
    const tree::hist::HistogramBackend& backend, const data::GHistIndex& index, std::span<const GradPair> gpair,
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right, std::vector<GradStats> parent,
    std::vector<GradStats> built);

}  // namespace kelvara::tree::builder
