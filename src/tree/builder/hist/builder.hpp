// The histogram tree builder: grows one tree with scalar leaves from per-row
// gradient pairs over a binned index. The set-up (root sums, histogram, optional
// quantised gradients, root search) is shared by the growth policies; the
// depth-wise policy lives here, node by node and level by level.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/bin_index.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/builder/hist/search.hpp"
#include "tree/builder/leaves.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/split_record.hpp"
#include "tree/constraints.hpp"
#include "tree/gain.hpp"
#include "tree/hist/hist.hpp"
#include "tree/hist/quantized.hpp"
#include "tree/regtree.hpp"
#include "tree/reuse.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree::builder::hist {

// Under quantised training: a node's integer histogram and the tree's
// quantised gradients it was built from.
struct QuantNode {
  tree::hist::QuantHistogram hist;
  std::shared_ptr<const tree::hist::QuantizedGradients> grads;
};

using InteractionStep = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;  // (path, allowed)

// A node whose split has been searched but not applied.
struct NodeEntry {
  std::optional<QuantNode> quant;
  std::vector<std::uint32_t> rows;
  std::vector<GradStats> hist;  // one cell per global bin
  BestSplit best;
  std::shared_ptr<const InteractionStep> interaction;  // null at the root and without constraints
  std::size_t node = 0;
  std::size_t depth = 0;
  Bounds bounds;
  std::uint64_t seed = 0;
};

// A node whose split is in the tree but whose children are not built yet.
struct PendingSplit {
  NodeEntry entry;
  FeatureSet left_features;
  FeatureSet right_features;
  std::pair<std::uint32_t, std::uint32_t> children;
  Bounds left_bounds;
  Bounds right_bounds;
  bool leaf_children = false;  // at the depth limit: never searched
};

// Per-node bookkeeping of the tree being grown, aligned with its nodes.
struct NodeStore {
  std::vector<GradStats> stats;
  std::vector<Bounds> bounds;
  std::optional<std::vector<LeafRows>> leaf_rows;

  // Makes the entry's node a final leaf, keeping its rows when asked for.
  void record_leaf(NodeEntry entry);
};

class HistTreeBuilder {
 public:
  // `config` must outlive the builder (it points at the training parameters);
  // `reuse` is this tree's view of the run's reuse penalties, if any.
  HistTreeBuilder(BuilderConfig config, std::optional<HistReuse> reuse, const tree::hist::HistogramBackend& backend,
                  std::uint64_t seed);

  // Grows the tree over `rows`; the leaf rows are returned only when asked for.
  std::pair<RegTree, std::vector<LeafRows>> build_inner(const data::GHistIndex& index,
                                                        std::span<const GradPair> gpair,
                                                        std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                                                        bool want_leaf_rows);

  // Whether a searched split is worth taking (gain, gamma, child weights).
  bool acceptable(const BestSplit& best) const;

  // Applies the entry's split to the tree and draws the children's features;
  // nothing when the children will never be searched and keep no rows.
  std::optional<PendingSplit> prepare_split(RegTree& tree, NodeStore& store, std::span<const float> cut_values,
                                            ColumnSampler& sampler, NodeEntry entry);

  // Partitions the rows and derives and searches both children.
  std::pair<NodeEntry, NodeEntry> build_children(const data::GHistIndex& index,
                                                 std::span<const GradPair> gpair,
                                                 PendingSplit pending) const;

  // The node split search with this tree's settings.
  BestSplit evaluate(const data::GHistIndex& index, std::span<const GradStats> hist, const FeatureSet& features,
                     const InteractionStep* interaction, const NodeContext& ctx) const;

  SplitMode split_mode() const { return split_mode_; }
  const BuilderConfig& config() const { return config_; }

 private:
  void grow_depthwise(const data::GHistIndex& index, std::span<const GradPair> gpair, RegTree& tree,
                      NodeStore& store, ColumnSampler& sampler, NodeEntry root);

  SplitMode split_mode_ = SplitMode::Plain;
  double path_smooth_ = 0.0;
  std::uint64_t extra_seed_ = 0;
  BuilderConfig config_;
  std::optional<HistReuse> reuse_;
  const tree::hist::HistogramBackend* backend_;
  std::uint64_t seed_ = 0;
};

}  // namespace kelvara::tree::builder::hist
