// Reference: Langley & Sage 1994, Oblivious Decision Trees and Abstract Cases; as CatBoost grows them.
// Symmetric (oblivious) growth: level by level one numeric split (feature, bin
// and missing direction) is chosen for the whole level by the gain it brings
// all of the level's nodes together, then applied to each node on its own. A
// node the shared split does not suit stays a leaf, so every level of the
// tree shares one split wherever its nodes could take it.
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist_index.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/builder/grower.hpp"
#include "tree/builder/settings.hpp"
#include "tree/constraints.hpp"
#include "tree/gain.hpp"
#include "tree/hist/hist.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree::builder::symmetric {

// A node of the level being grown.
struct LevelNode {
  RowIds rows;
  std::vector<GradStats> hist;  // one cell per global bin; empty when the node is never searched
  std::size_t node = 0;
  GradStats sums;
  Bounds bounds;
  float score = 0.0f;  // the node's own score, 0 without hessian
};

// The best level split found on one feature.
struct LevelSplit {
  std::size_t bin = 0;  // position within the feature, from its first bin
  double score = 0.0;   // the gains (less gamma) summed over the level's nodes
  std::uint32_t feature = 0;
  bool missing_left = false;
};

// One node's side of a level split: what its children were given.
struct SideSplit {
  GradStats left;
  GradStats right;
  float left_weight = 0.0f;
  float right_weight = 0.0f;
  float gain = 0.0f;
};

class SymmetricTreeBuilder {
 public:
  // `config` must outlive the builder.
  SymmetricTreeBuilder(const BuilderSettings& config, const tree::hist::HistogramBackend& backend)
      : config_(&config), backend_(&backend) {}

  // Grows the tree over `rows` to `max_depth` levels; the leaf rows are
  // returned only when asked for.
  std::pair<RegTree, std::vector<LeafRows>> build(const data::GHistIndex& index, std::span<const GradPair> gpair,
                                                  std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                                                  bool want_leaf_rows) const;

  // Feature f's best position and direction over every node of the level; none
  // when no position suits any node. `dense`: no row lacks a bin.
  std::optional<LevelSplit> best_level_split(const data::HistCuts& cuts, bool dense, std::span<const LevelNode> level,
                                             std::uint32_t f) const;

  // How `node` takes the split of feature f at `bin` (position in the feature)
  // and direction; none when it is not worthwhile for this node.
  std::optional<SideSplit> apply(const data::HistCuts& cuts, bool dense, const LevelNode& node, std::uint32_t f,
                                 std::size_t bin, bool missing_left) const;

  // A node's own score from its sums within its bounds.
  float node_score(const GradStats& sums, const Bounds& bounds) const;

 private:
  // The gain of one split of a node, when it is usable and worthwhile.
  std::optional<SideSplit> score_split(const LevelNode& node, std::int8_t monotone, const GradStats& left,
                                       const GradStats& right) const;

  struct Growth;

  const BuilderSettings* config_;
  const tree::hist::HistogramBackend* backend_;
};

// Symmetric growth on a bin index behind the front door.
class SymmetricGrower final : public TreeGrower {
 public:
  explicit SymmetricGrower(BuilderSettings settings) : settings_(std::move(settings)) {}
  GrownTree grow(const DataView& data, const TreeRequest& request) const override;

 private:
  BuilderSettings settings_;
};

}  // namespace kelvara::tree::builder::symmetric
