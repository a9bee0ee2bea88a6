// Reference: Shi 2007, Best-first Decision Tree Learning (leaf-wise growth, as in LightGBM).
// Loss-guided growth: the candidate with the largest gain is expanded next until
// the leaf budget is spent. Several workers build the children of the best few
// candidates ahead of their turn; the tree itself changes only here, in pop
// order, so speculation never changes what is grown.
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "tree/builder/histogram/builder.hpp"
#include "tree/builder/histogram/heap.hpp"

namespace kelvara::tree::builder::histogram {

namespace {

// Children built ahead of time for at most this many candidates at once.
constexpr std::uint64_t kBatch = 8;

struct EntryGain {
  double operator()(const NodeEntry& e) const { return e.best.gain; }
};
using CandidateHeap = GainHeap<NodeEntry, EntryGain>;

// Whether the children of the best candidates may be built ahead of their
// turn: only when building them reads nothing the earlier splits change (no
// reuse penalties, quantised gradients, scored modes or per-level/node draws).
bool speculates(const HistogramTreeBuilder& b, const ColumnSampler& sampler) {
  return !b.has_reuse() && b.split_mode() == SplitMode::Plain && !b.config().quantized &&
         pool::current_threads() > 1 && sampler.colsample_bylevel() >= 1.0f && sampler.colsample_bynode() >= 1.0f;
}

}  // namespace

void grow_lossguide(TreeInProgress& t, NodeEntry root) {
  HistogramTreeBuilder& b = t.builder;
  const data::GHistIndex& index = t.index;
  const std::span<const GradPair> gpair = t.gpair;
  RegTree& tree = t.tree;
  NodeStore& store = t.store;
  ColumnSampler& sampler = t.sampler;
  const GrowthPolicy& growth = b.config().growth;
  const std::uint64_t max_leaves = growth.max_leaves;
  const bool speculative = speculates(b, sampler);
  const auto depth_allows = [&](const NodeEntry& e) { return growth.depth_allows(e.depth); };
  std::unordered_map<std::size_t, std::pair<NodeEntry, NodeEntry>> cache;

  CandidateHeap heap;
  heap.push(std::move(root));
  std::uint64_t leaves = 1;
  while (!heap.empty()) {
    NodeEntry e = heap.pop();
    if (!growth.leaves_allow(leaves)) {
      store.record_leaf(std::move(e));
      break;
    }
    if (!depth_allows(e) || !b.takes(e.best)) {
      cache.erase(e.node);
      store.record_leaf(std::move(e));
      continue;
    }
    const std::uint64_t leaves_left = max_leaves == 0 ? kBatch : std::min(kBatch, max_leaves - leaves);

    std::pair<NodeEntry, NodeEntry> children;
    if (!speculative) {
      std::optional<PendingSplit> p = b.prepare_split(tree, store, index.cuts.cut_values, sampler, std::move(e));
      if (!p) error::broken_invariant("loss-guided growth: a split without children");
      children = b.build_children(index, gpair, std::move(*p), true);
    } else if (auto hit = cache.find(e.node); hit != cache.end()) {
      // Built in an earlier batch: only the tree changes now.
      std::pair<NodeEntry, NodeEntry> built = std::move(hit->second);
      cache.erase(hit);
      std::optional<PendingSplit> p = b.prepare_split(tree, store, index.cuts.cut_values, sampler, std::move(e));
      if (!p) error::broken_invariant("loss-guided growth: a split without children");
      built.first.node = p->children.first;
      built.second.node = p->children.second;
      children = std::move(built);
    } else {
      // The popped candidate's split goes into the tree now (its children are
      // built with the batch); the next best candidates get theirs ahead of time,
      // with placeholder node numbers.
      std::vector<const NodeEntry*> ahead;
      for (const NodeEntry& c : heap.items()) {
        if (depth_allows(c) && b.takes(c.best) && !cache.contains(c.node)) ahead.push_back(&c);
      }
      std::stable_sort(ahead.begin(), ahead.end(), [](const NodeEntry* a, const NodeEntry* b) {
        return total_order_key(a->best.gain) > total_order_key(b->best.gain);
      });
      ahead.resize(std::min<std::size_t>(ahead.size(), leaves_left - 1));

      std::optional<PendingSplit> first = b.prepare_split(tree, store, index.cuts.cut_values, sampler, std::move(e));
      if (!first) error::broken_invariant("loss-guided growth: a split without children");
      std::vector<std::optional<PendingSplit>> batch;
      batch.reserve(ahead.size() + 1);
      batch.push_back(std::move(first));
      const FeatureList& tree_set = sampler.tree_set();
      for (const NodeEntry* c : ahead) {
        const auto [lb, rb] = child_bounds(c->bounds, c->best.left_weight, c->best.right_weight,
                                           b.config().monotone_of(c->best.feature), c->best.upper_left());
        // The candidate stays in the heap, untouched until the batch is done:
        // its rows and histogram are read from there, not copied up front.
        NodeEntry head{c->quant, {}, {}, c->best, c->interaction, c->node, c->depth, c->bounds, c->seed, c->sums,
                       c->weight};
        batch.emplace_back(std::in_place, std::move(head), FeatureSet(tree_set), FeatureSet(tree_set),
                           std::pair<std::uint32_t, std::uint32_t>{0, 0}, lb, rb, false);
        batch.back()->source = c;
      }
      std::vector<std::optional<std::pair<NodeEntry, NodeEntry>>> built(batch.size());
      {
        PhaseClock clock(b.times() != nullptr ? &b.times()->speculative_batches : nullptr);
        tbb::parallel_for(std::size_t{0}, batch.size(), [&](std::size_t i) {
          built[i].emplace(b.build_children(index, gpair, std::move(*batch[i]), false));
        });
      }
      for (std::size_t i = 0; i < ahead.size(); ++i) {
        if (!built[i + 1]) error::broken_invariant("a speculative split left no children");
        cache.emplace(ahead[i]->node, std::move(*built[i + 1]));
      }
      if (!built[0]) error::broken_invariant("a speculative split left no children");
      children = std::move(*built[0]);
    }
    heap.push(std::move(children.first));
    heap.push(std::move(children.second));
    ++leaves;
  }
  for (NodeEntry& e : heap.items()) store.record_leaf(std::move(e));
}

}  // namespace kelvara::tree::builder::histogram
