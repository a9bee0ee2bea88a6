// Trees on a bin index of one feature (an EBM main term's own index). Every
// row of a bin goes to the same child of any split, so where the backend sums
// each cell over its rows in list order, a child's histogram is its parent's
// cells on its side and +0.0 elsewhere: the smaller child's build gives
// exactly those cells, and the parent minus it gives the larger child's,
// since p - p = +0.0 for a finite p. Such a tree routes no row and builds
// no histogram below its root:
//
//   parent     [ a  b  c  d  e ]          split: bins 0-1 left
//   left       [ a  b  0  0  0 ]
//   right      [ 0  0  c  d  e ]
//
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

namespace kelvara::tree::builder::histogram::one_feature {

// Whether the index has one feature and the backend sums its cells in list
// order (the tree's other settings are the builder's to check).
bool applies(const data::GHistIndex& index, const tree::hist::HistogramBackend& backend);

// Whether the sums and every cell are finite: the children's cells are then
// their parent's on each side (a non-finite cell minus itself is NaN).
bool finite(std::span<const GradStats> hist, const GradStats& sums);

// The children's histograms (left, right) of a split of `parent` (taken over)
// on the index's feature; `left` comes as long as the parent, every cell +0.0.
std::pair<std::vector<GradStats>, std::vector<GradStats>> children(const data::HistCuts& cuts,
                                                                   const SplitCondition& condition,
                                                                   std::vector<GradStats> parent,
                                                                   std::vector<GradStats> left);

}  // namespace kelvara::tree::builder::histogram::one_feature
