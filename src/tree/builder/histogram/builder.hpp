// Reference: Ke et al. 2017 (LightGBM), Section 2.1: histogram tree growing with the subtraction trick.
// The histogram tree builder: grows one tree with scalar leaves from per-row
// gradient pairs over a binned index. The builder holds the node operations
// (root set-up, split search, applying a split, partitioning the rows, the
// children's histograms); a growth policy's loop drives them: level by level
// (depthwise.cpp) or best gain first (lossguide.cpp).
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist_index.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/builder/grower.hpp"
#include "tree/builder/growth_times.hpp"
#include "tree/builder/histogram/search.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/split_record.hpp"
#include "tree/constraints.hpp"
#include "tree/gain.hpp"
#include "tree/hist/hist.hpp"
#include "tree/hist/quantized.hpp"
#include "tree/regtree.hpp"
#include "tree/reuse.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree::builder::histogram {

// Below this many rows (a level's, or a pair of children's) the work stays on
// the calling thread: forking would cost more than it saves.
inline constexpr std::size_t kParallelRows = 4096;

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
  std::span<const std::uint32_t> rows;  // the node's stretch of the tree's row list (empty: not routed)
  std::vector<GradStats> hist;  // one cell per global bin
  BestSplit best;
  std::shared_ptr<const InteractionStep> interaction;  // null at the root and without constraints
  std::size_t node = 0;
  std::size_t depth = 0;
  Bounds bounds;
  std::uint64_t seed = 0;
  // The node's sums and weight, as its parent's split gave them.
  GradStats sums;
  double weight = 0.0;
  // Its stretch was divided for children built ahead of its turn, which it
  // may still end without; the rows are then put back in order.
  bool rows_divided = false;
};

// A node whose split is in the tree but whose children are not built yet.
// A level's splits go through its phases together: partition, histograms,
// then the children's searches.
struct PendingSplit {
  PendingSplit(NodeEntry e, FeatureSet left, FeatureSet right, std::pair<std::uint32_t, std::uint32_t> nodes,
               Bounds lower, Bounds upper, bool leaves)
      : entry(std::move(e)),
        left_features(std::move(left)),
        right_features(std::move(right)),
        children(nodes),
        left_bounds(lower),
        right_bounds(upper),
        leaf_children(leaves) {}

  NodeEntry entry;
  FeatureSet left_features;
  FeatureSet right_features;
  std::pair<std::uint32_t, std::uint32_t> children;
  Bounds left_bounds;
  Bounds right_bounds;
  bool leaf_children = false;  // at the depth limit: never searched
  // False when no later split reads the children's rows: their histograms
  // may then come from one pass over the parent's rows, left unrouted.
  bool keep_rows = true;
  // Set when the parent stays a candidate while its children are built ahead
  // of its turn: its rows are read from there (the entry above carries only
  // its histogram), and it must outlive the build.
  const NodeEntry* source = nullptr;
  // Filled by the phases: the two halves of the parent's stretch.
  std::span<const std::uint32_t> left_rows;
  std::span<const std::uint32_t> right_rows;
  std::vector<GradStats> left_hist;
  std::vector<GradStats> right_hist;
  std::optional<QuantNode> left_quant;
  std::optional<QuantNode> right_quant;
};

// Per-node bookkeeping of the tree being grown, aligned with its nodes.
struct NodeStore {
  std::vector<GradStats> stats;
  std::vector<Bounds> bounds;
  std::optional<std::vector<LeafRows>> leaf_rows;
  // The tree's own copy of its row list, which splits divide (empty when the
  // tree routes no row).
  std::span<std::uint32_t> row_list;

  // Makes the entry's node a final leaf, keeping a copy of its rows when asked
  // for.
  void record_leaf(NodeEntry entry);
  // The same for several entries, in order (their copies made in parallel on
  // a large tree).
  void record_leaves(std::span<NodeEntry> entries);
};

class HistogramTreeBuilder;

// Histograms kept for reuse by a run's trees: a split's new histogram takes a
// kept one rather than fresh memory. On wide data a histogram is megabytes,
// and fresh ones faulted their pages in again split after split.
class HistogramPool {
 public:
  // n cells, every one zero.
  std::vector<GradStats> take(std::size_t n);
  void give(std::vector<GradStats> hist);
  // The histograms held for reuse, and how many it has had to make: once a
  // tree is done the two are equal, every histogram having come back.
  std::size_t size();
  std::size_t made();

 private:
  std::mutex mutex_;
  std::vector<std::vector<GradStats>> kept_;
  std::size_t made_ = 0;
};

// One tree being grown: the builder's node operations and what they work on.
struct TreeInProgress {
  HistogramTreeBuilder& builder;
  const data::GHistIndex& index;
  std::span<const GradPair> gpair;
  RegTree& tree;
  NodeStore& store;
  ColumnSampler& sampler;
};

// A growth policy's loop: splits from the searched root until the policy
// stops, recording every final leaf in the store.
using GrowthLoop = void (*)(TreeInProgress& tree, NodeEntry root);
void grow_depthwise(TreeInProgress& tree, NodeEntry root);  // depthwise.cpp
void grow_lossguide(TreeInProgress& tree, NodeEntry root);  // lossguide.cpp

class HistogramTreeBuilder {
 public:
  // `reuse` is this tree's view of the run's reuse penalties, if any.
  // `hists` (optional) keeps histograms between splits and trees.
  HistogramTreeBuilder(BuilderSettings config, std::optional<HistReuse> reuse,
                       const tree::hist::HistogramBackend& backend, std::uint64_t seed, HistogramPool* hists = nullptr);

  // Grows the tree over `rows` with the policy's loop; the leaf rows are
  // returned only when asked for.
  std::pair<RegTree, std::vector<LeafRows>> build_inner(const data::GHistIndex& index, std::span<const GradPair> gpair,
                                                        std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                                                        bool want_leaf_rows, GrowthLoop grow);

  // Whether the growth policy takes a searched split (gain, gamma, child weights).
  bool takes(const BestSplit& best) const;

  // Applies the entry's split to the tree and draws the children's features;
  // nothing when the children will never be searched and keep no rows.
  // `leaves_after`: the tree's leaves once split (loss-guided growth's budget).
  std::optional<PendingSplit> prepare_split(RegTree& tree, NodeStore& store, std::span<const float> cut_values,
                                            ColumnSampler& sampler, NodeEntry entry, std::uint64_t leaves_after = 0);

  // The phases of a split's children: the parent's rows divided, the
  // children's histograms (one built, one subtracted), then the two entries.
  void partition(const data::GHistIndex& index, PendingSplit& pending) const;
  void child_histograms(const data::GHistIndex& index, std::span<const GradPair> gpair, PendingSplit& pending) const;
  std::pair<NodeEntry, NodeEntry> children_of(PendingSplit pending) const;
  // All three phases of one split, then both children searched (together on
  // a large pair). `timed`: on the calling thread, so the phases may be timed.
  std::pair<NodeEntry, NodeEntry> build_children(const data::GHistIndex& index, std::span<const GradPair> gpair,
                                                 PendingSplit pending, bool timed) const;
  // Searches an entry's split over the given features.
  void search(const data::GHistIndex& index, NodeEntry& entry, const FeatureSet& features) const;
  // Drops a searched entry's histograms when its children will stay leaves:
  // its split builds none, so nothing reads them again.
  void release_histograms(NodeEntry& entry) const;
  // A histogram of n zero cells, from the pool if any; and one no longer read
  // handed back to it.
  std::vector<GradStats> take_histogram(std::size_t n) const;
  void drop_histogram(std::vector<GradStats>& hist) const;

  // Times the phases of every later tree into `times` (null: off).
  void time_phases(GrowthTimes* times) { times_ = times; }
  GrowthTimes* times() const { return times_; }

  // The node split search with this tree's settings.
  BestSplit evaluate(const data::GHistIndex& index, std::span<const GradStats> hist, const FeatureSet& features,
                     const InteractionStep* interaction, const NodeContext& ctx) const;

  SplitMode split_mode() const { return split_mode_; }
  const BuilderSettings& config() const { return config_; }
  bool has_reuse() const { return reuse_.has_value(); }
  // Whether the tree's rows ascend, so a divided stretch is put back in order
  // by sorting it.
  bool rows_ascend() const { return rows_ascend_; }
  // Whether the tree's children take their cells from their parent's, with no
  // row lists (one_feature.hpp).
  bool slices() const { return slices_; }
  // Whether a later split may read the rows of the children of a split made
  // at `child_depth` - 1 that leaves the tree `leaves_after` leaves.
  bool children_keep_rows(std::size_t child_depth, std::uint64_t leaves_after, bool leaf_rows) const;

 private:
  // The stretch of the scratch list beside a stretch of the row list.
  std::span<std::uint32_t> scratch_for(std::span<const std::uint32_t> rows) const;
  // The same stretch of the tree's own row list, to divide.
  std::span<std::uint32_t> writable(std::span<const std::uint32_t> rows) const;

  std::pair<NodeEntry, NodeEntry> make_children(PendingSplit pending, bool account) const;

  // The steps of a tree's set-up, in the order build_inner takes them.
  // Points the tree's row list at `rows`, or at a copy in `tree_rows` (with
  // `scratch` beside it) when splits will route rows; both must outlive the tree.
  void set_up_row_list(std::span<const std::uint32_t> rows, bool want_leaf_rows, RowIds& tree_rows, RowIds& scratch);
  // Under timing: what a histogram build reads per row, and the root's share.
  void count_root_bytes(const data::GHistIndex& index, std::size_t n_rows);
  // The root's sums, histogram and (under quantised training) quantised node.
  GradStats root_histogram(const data::GHistIndex& index, std::span<const GradPair> gpair,
                           std::span<const std::uint32_t> rows, std::vector<GradStats>& hist,
                           std::optional<QuantNode>& quant) const;

  SplitMode split_mode_ = SplitMode::Plain;
  double path_smooth_ = 0.0;
  std::uint64_t extra_seed_ = 0;
  BuilderSettings config_;
  std::optional<HistReuse> reuse_;
  const tree::hist::HistogramBackend* backend_;
  std::uint64_t seed_ = 0;
  GrowthTimes* times_ = nullptr;
  double row_bytes_ = 0.0;  // what a histogram build reads per row
  HistogramPool* hists_ = nullptr;
  // The tree's row list (every node owns a stretch) and its scratch list, for
  // the tree being grown: its own copy, or the caller's list when no split
  // will route rows.
  std::span<const std::uint32_t> rows_;
  std::span<std::uint32_t> own_rows_;
  std::span<std::uint32_t> scratch_;
  bool rows_ascend_ = false;
  bool slices_ = false;
  bool unrouted_ = false;  // children may be built without routing (row_pass.hpp)
};

// Depth-wise or loss-guided growth on a bin index behind the front door.
class HistogramGrower final : public TreeGrower {
 public:
  HistogramGrower(BuilderSettings settings, GrowthLoop grow);
  GrownTree grow(const DataView& data, const TreeRequest& request) const override;

 private:
  BuilderSettings settings_;
  GrowthLoop grow_;
  // Reused by the run's trees; a histogram never outlives its tree.
  mutable HistogramPool hists_;
};

}  // namespace kelvara::tree::builder::histogram
