// Reference: Zhang & Jung 2021, GBDT-MO: Gradient-Boosted Decision Trees for Multiple Outputs.
// The growth state of one multi-output tree: the per-node sums, weights, scores
// and monotone bounds with the joint search of a node over its features
// (search.cpp, gain.cpp), and the queue of searched nodes, the tree and its
// finished leaves (growth.cpp). Every node carries K outputs; node n's values
// sit at n*K .. n*K + K - 1.
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist_index.hpp"
#include "data/quantile.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/builder/grower.hpp"
#include "tree/builder/growth_times.hpp"
#include "tree/builder/multi/candidate.hpp"
#include "tree/builder/settings.hpp"
#include "tree/gain.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree::builder::multi {

// The interaction path of a node and the features its children may use, as
// `BuilderSettings::next_allowed` returns them.
using InteractionState = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;

enum class Direction : std::uint8_t { Forward, Backward };

// From this many rows on, a node's features are searched as parallel tasks,
// and a split's two children are searched together.
inline constexpr std::uint64_t kParallelSearchRows = 0x4000;
// Level-by-level growth splits at most this many nodes of a depth at once.
inline constexpr std::size_t kMaxBatch = 256;

// A searched node waiting in the queue.
struct Entry {
  RowIds rows;
  std::vector<GradStats> histogram;  // K cells per global bin
  Candidate best;
  std::shared_ptr<const InteractionState> interaction;  // null at the root and without constraints
  std::uint64_t node = 0;
  std::uint64_t order = 0;  // queue order: the smaller of its and its sibling's node index for child A
  std::uint64_t depth = 0;
};

// One child of a split that was just made.
struct ExpandedChild {
  std::uint64_t node = 0;
  std::uint64_t order = 0;
  RowIds rows;
};

// A node that was just split, with what its children need. Child A holds the
// candidate's left side, child B its right side.
struct Expanded {
  std::uint32_t feature = 0;
  std::vector<GradStats> parent_histogram;
  std::shared_ptr<const InteractionState> interaction;
  std::uint64_t depth = 0;
  bool searched = false;  // the children are searched (within the depth and leaf limits)
  ExpandedChild a;
  ExpandedChild b;
};

// What a tree grows from: split gradients (rows x K) and, optionally, other
// gradients for the leaf vectors (rows x K_leaf); both row-major.
using MultiGradients = TreeGradients;

struct Grow {
  const BuilderSettings* config = nullptr;
  const data::HistCuts* cuts = nullptr;  // of the binned index
  std::uint32_t n_outputs = 1;           // K

  std::vector<GradStats> node_sums;  // K per node
  std::vector<float> node_weights;   // K per node
  std::vector<double> node_scores;   // one per node
  // K per node; both empty unless some feature has a monotone sign.
  std::vector<float> lower;
  std::vector<float> upper;

  bool has_bounds() const { return !lower.empty(); }

  // Output k's regularised weight for sums (g, h) at node n, within its bounds.
  float weight(std::uint64_t n, std::uint32_t k, double g, double h) const;
  // The best single weight for both sides together, each carrying its own
  // lambda and alpha; used when the children's monotone order fails.
  float common_weight(std::uint64_t n, std::uint32_t k, const GradStats& left, const GradStats& right) const;
  // Node n's score from its sums and stored weights.
  double node_score(std::uint64_t n) const;
  // The joint score of two sides summed over the outputs; minus infinity when
  // either side's mean hessian per output is too small.
  double split_gain(std::uint64_t n, std::int8_t monotone, std::span<const GradStats> left,
                    std::span<const GradStats> right) const;

  // Scans feature f's bins [b0, b1) of `hist` (K cells per bin) and offers
  // every threshold to `best`. The forward scan (missing rows right) returns
  // whether the node has rows missing f; the backward scan (missing rows left)
  // returns false and should only run when the forward one found some.
  bool enumerate_numeric(std::span<const GradStats> hist, std::uint64_t n, std::uint32_t b0, std::uint32_t b1,
                         std::uint32_t f, Direction direction, Candidate& best) const;
  // Categorical feature f: one category against the rest for up to three
  // categories, else prefixes of the categories sorted by their weights.
  void enumerate_partition(std::span<const GradStats> hist, std::uint64_t n, std::uint32_t b0, std::uint32_t b1,
                           std::uint32_t f, Candidate& best) const;

  // Node n's best split over its features (those the interaction state allows).
  Candidate evaluate(std::uint64_t n, std::span<const GradStats> hist, const FeatureSet& features,
                     const InteractionState* interaction, std::uint64_t n_rows) const;

  // Growth of one tree (growth.cpp).
  const data::GHistIndex* index = nullptr;
  MultiGradients gradients;
  RegTree tree;
  std::vector<Entry> queue;  // ascending order keys
  std::vector<LeafRows> leaves;
  std::uint64_t num_leaves = 1;  // once the accepted splits are made
  std::size_t max_batch = kMaxBatch;  // nodes of one depth split at once
  GrowthTimes* times = nullptr;  // the peak of the node histograms held; null: off

  // Sets up the root (sums, weights, histogram, search) and queues it.
  void start(std::span<const std::uint32_t> rows, ColumnSampler& sampler);
  // Splits batch after batch until none is left, then finishes the tree.
  void run(ColumnSampler& sampler);
  // The next entries to split; the refused ones taken become leaves.
  std::vector<Entry> pop();
  // Applies an accepted entry's split to the tree and divides its rows.
  Expanded expand(Entry e);
  // The children's histograms (one built, one subtracted) and searches.
  std::pair<Entry, Entry> children(Expanded x, const FeatureSet& features_a, const FeatureSet& features_b) const;
  // The histogram of a row list, each cell summed in list order.
  std::vector<GradStats> build_hist(std::span<const std::uint32_t> rows) const;
  // Queued entries become leaves; leaf rows sorted by node, leaf vectors written.
  void finish();

 private:
  Candidate search_feature(std::span<const GradStats> hist, std::uint64_t n, std::uint32_t f) const;
  void check_node(std::uint64_t n) const;
  float bounded(std::uint64_t n, std::uint32_t k, float w) const;
  bool may_split(const Entry& e) const;
  void note_histograms(std::span<const Entry> extra);
};

// Grows multi-output trees with vector leaves on a binned index.
class MultiTreeBuilder {
 public:
  explicit MultiTreeBuilder(BuilderSettings config) : config_(std::move(config)) {}

  // The tree over `rows` (their order kept in every child) and its leaves'
  // rows, sorted by node, covering every row once.
  std::pair<RegTree, std::vector<LeafRows>> build(const data::GHistIndex& index, const MultiGradients& gradients,
                                                  std::span<const std::uint32_t> rows, ColumnSampler& sampler) const;

  // Records the peak bytes of node histograms into `times` (null: off).
  void time_phases(GrowthTimes* times) { times_ = times; }

 private:
  BuilderSettings config_;
  GrowthTimes* times_ = nullptr;
};

// Vector-leaf growth (depth-wise or loss-guided) on a bin index behind the front door.
class MultiGrower final : public TreeGrower {
 public:
  explicit MultiGrower(BuilderSettings settings) : settings_(std::move(settings)) {}
  GrownTree grow(const DataView& data, const TreeRequest& request) const override;

 private:
  BuilderSettings settings_;
};

}  // namespace kelvara::tree::builder::multi
