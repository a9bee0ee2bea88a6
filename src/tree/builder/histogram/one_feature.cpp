/*
 * Splits a one-feature tree without routing rows: `applies` checks that the index and backend
 * qualify, `finite` probes the parent's cells, and `children` moves each left-going bin's cell
 * from the parent's copy into the zeroed left one, so the parent's vector becomes the right child.
 */
#include "tree/builder/histogram/one_feature.hpp"

#include <algorithm>
#include <cmath>

#include "error/invariant.hpp"
#include "tree/builder/partition.hpp"

namespace kelvara::tree::builder::histogram::one_feature {

bool applies(const data::GHistIndex& index, const tree::hist::HistogramBackend& backend) {
  return index.n_features == 1 && index.cuts.cut_ptrs.size() == 2 && backend.sums_in_list_order(index);
}

bool finite(std::span<const GradStats> hist, const GradStats& sums) {
  // Products with zero: NaN exactly where a value is not finite.
  double probe = 0.0 * sums.sum_grad + 0.0 * sums.sum_hess;
  for (const GradStats& c : hist) probe += 0.0 * c.sum_grad + 0.0 * c.sum_hess;
  // One NaN product makes the whole sum NaN, and NaN never equals 0.0, so this holds only when
  // every value is finite.
  return probe == 0.0;
}

std::pair<std::vector<GradStats>, std::vector<GradStats>> children(const data::HistCuts& cuts,
                                                                   const SplitCondition& condition,
                                                                   std::vector<GradStats> parent,
                                                                   std::vector<GradStats> left) {
  if (left.size() != parent.size() || parent.size() != cuts.total_bins() || cuts.cut_ptrs.size() != 2) {
    error::broken_invariant("a one-feature split needs histograms of the feature's bins");
  }
  const std::vector<std::uint8_t> goes_left = left_bins(cuts, 0, condition);
  // `goes_left` counts bins from the feature's first cut, so `first + b` is that bin's place in
  // the histogram.
  const std::uint32_t first = cuts.cut_ptrs[0];
  for (std::size_t b = 0; b < goes_left.size(); ++b) {
    if (goes_left[b] == 0) continue;
    left[first + b] = parent[first + b];
    // The parent's copy keeps +0.0 here, leaving exactly the right child's cells.
    parent[first + b] = GradStats{};
  }
  return {std::move(left), std::move(parent)};
}

}  // namespace kelvara::tree::builder::histogram::one_feature
