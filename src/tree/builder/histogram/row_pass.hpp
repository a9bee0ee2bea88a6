// Single passes over a node's rows on an index with a dense feature-major copy
// whose backend sums each cell in list order (HistogramBackend::
// sums_in_list_order), giving exactly what the separate steps give:
//
// - the root's sums and histogram together (sum_rows and a build);
// - the histograms of a split's children without routing the rows, when no
//   later split reads the children's rows: each row adds its pair to the
//   cells of its own side, in the parent's order, and the side with fewer
//   rows keeps its cells (those of a build over its routed rows) while the
//   other child is the parent minus them, as after a routed split.
//
//   parent rows   r0 r1 r2 r3 r4        sides   L R R L R
//   left cells    r0 + r3               right cells  r1 + r2 + r4
//   2 left < 3 right:  left = left cells, right = parent - left cells
//
//   The split feature's own cells, where finite, come from the parent's
//   instead (one_feature.hpp): the pass adds the other features only.
//
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/builder/split_record.hpp"
#include "tree/gain.hpp"
#include "tree/hist/hist.hpp"

namespace kelvara::tree::builder::histogram::row_pass {

// Whether the index has a dense feature-major copy and the backend sums its
// cells in list order.
bool applies(const data::GHistIndex& index, const tree::hist::HistogramBackend& backend);

// Fills `hist` (every cell +0.0) with the histogram of `rows` and returns
// their sums, both in list order, in one pass (without a dense copy: the
// backend's build and sum_rows). The backend must sum in list order.
GradStats root(const tree::hist::HistogramBackend& backend, const data::GHistIndex& index,
               std::span<const std::uint32_t> rows, std::span<const GradPair> gpair, std::span<GradStats> hist);

// The children's histograms of a split of `rows` (the parent's, whose cells
// `parent` holds) on `feature`, with `first` and `second` as long as the
// parent and every cell +0.0 (where applies() holds). Returns (left, right)
// and hands the histogram left over (one of the three) back in `spare`.
struct Children {
  std::vector<GradStats> left;
  std::vector<GradStats> right;
  std::vector<GradStats> spare;
};
Children children(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const GradPair> gpair,
                  std::uint32_t feature, const SplitCondition& condition, std::vector<GradStats> parent,
                  std::vector<GradStats> first, std::vector<GradStats> second);

}  // namespace kelvara::tree::builder::histogram::row_pass
