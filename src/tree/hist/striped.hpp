// Idea: cache blocking (loop tiling) of the row-block histogram build of Ke et
// al. 2017 (LightGBM), Section 2.1: the global bins are cut into stripes that
// fit in cache, and every row block is walked once per stripe.
//
// A wide histogram (thousands of features) is megabytes: zeroing and summing a
// full-width partial histogram per row block, and subtracting a child from its
// parent, stream it through memory several times per node. Here each stripe
// is finished before the next: its zeroing, its block sums, their combining
// and the subtraction all stay in cache.
//
// A row's ids ascend by global bin, so each listed row keeps a cursor into its
// ids; a stripe takes the ids below its end and leaves the cursor at the first
// id of the next stripe:
//
//   stripes        |    s0 [0, 4)     |    s1 [4, 8)     |  s2 [8, 12) |
//   row r's ids      1  3             | 5                |  9  11      |
//   cursor           ^ (before s0)      ^ (before s1)      ^ (before s2)
//
// Per cell the sums are those of accumulate_blocks: the same blocks (by the
// list's length alone), each block summed from zero in list order, the block
// sums added in block order. Stripes only choose which cells a pass touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/ghist_index.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/gain.hpp"

namespace kelvara::tree::hist {

// Cells per stripe: a stripe of the histogram and a block's scratch of the
// same width (256 KiB each) stay in a core's cache.
inline constexpr std::size_t kStripeCells = 16384;
// Histograms from this many cells are built in stripes; a smaller one stays
// in cache whole.
inline constexpr std::size_t kStripedMinCells = 4 * kStripeCells;

// Whether `striped_blocks` can walk `index`: a wide row-wise index whose rows
// list their ids in ascending order, without a dense feature-major copy.
bool striped_layout(const data::GHistIndex& index);
// Whether the builds take `striped_blocks` for a histogram of `cells` cells
// over `index`: a striped layout and a histogram too large for the cache.
bool stripes_apply(const data::GHistIndex& index, std::size_t cells);

// Overwrites `hist` with the histogram of `rows`, each cell summed as
// accumulate_blocks sums it. With a non-empty `parent` (of the same length),
// also sets parent[i] -= hist[i] for every cell while the stripe is in cache.
// `cleared` says every cell of `hist` already holds +0.0 (a freshly sized
// vector), so it is not cleared again. Lists below kSerialRows are built on
// the calling thread, longer ones in up to `threads` tasks of stripes of
// `stripe_cells` cells.
void striped_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const GradPair> gpair,
                    std::span<GradStats> hist, std::span<GradStats> parent, std::size_t threads,
                    std::size_t stripe_cells = kStripeCells, bool cleared = false);

}  // namespace kelvara::tree::hist
