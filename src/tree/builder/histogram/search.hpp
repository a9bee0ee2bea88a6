// Reference: Ke et al. 2017 (LightGBM), Section 2.1, Algorithm 1: the best split from a node's histogram.
// The best split of one node of a histogram tree over the node's features: the
// plain mode (vectorised numeric scans, the category sweep, reuse penalties) and
// the scored mode (path smoothing, random thresholds).
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/quantile.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/split_record.hpp"
#include "tree/constraints.hpp"
#include "tree/gain.hpp"
#include "tree/reuse.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree::builder::histogram {

enum class SplitMode : std::uint8_t { Plain, PathSmooth, ExtraTrees };

// What the histogram builder hands every search of its tree.
struct SearchSettings {
  SplitMode split_mode = SplitMode::Plain;
  double path_smooth = 0.0;
  std::uint64_t extra_seed = 0;  // read under `ExtraTrees` only
  const BuilderSettings* config = nullptr;
  const HistReuse* reuse = nullptr;  // plain mode only
};

struct NodeContext {
  GradStats sums;
  Bounds bounds;
  std::uint64_t node = 0;    // index in the tree; the root is 0
  std::uint64_t n_rows = 0;
  double weight = 0.0;       // the node's own weight (the root's unbounded, clipped raw weight)
  std::uint64_t seed = 0;    // the column sampler's seed of this tree
};

// The node's best split; gain 0 and `MissingOnly` when nothing scores above 0.
// `hist` holds one cell per global bin of `cuts`; `no_missing`: no cell of the
// binned data is missing; `allowed`: the node's interaction-constraint list.
BestSplit evaluate(const SearchSettings& settings, const data::HistCuts& cuts, bool no_missing,
                   std::span<const GradStats> hist, const FeatureSet& features,
                   std::optional<std::span<const std::uint32_t>> allowed, const NodeContext& ctx);

// The generator of a node's random thresholds.
rng::Rng extra_trees_rng(std::uint64_t extra_seed, std::uint64_t tree_seed, std::uint64_t node);

}  // namespace kelvara::tree::builder::histogram
