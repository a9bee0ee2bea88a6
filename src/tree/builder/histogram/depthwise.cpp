// Idea: level-wise (depth-wise) growth, every node of a level split before the next.
// Depth-wise growth of a histogram tree: every node of a level is split
// before the next level. On a large level the splits run in parallel, each
// one's partition, child histograms and child searches as one task; when the
// phases are timed, each phase runs over the whole level in turn instead.
#include <oneapi/tbb/parallel_for.h>

#include <optional>
#include <vector>

#include "pool/pool.hpp"
#include "tree/builder/histogram/builder.hpp"

namespace kelvara::tree::builder::histogram {

void grow_depthwise(TreeInProgress& t, NodeEntry root) {
  HistogramTreeBuilder& b = t.builder;
  const data::GHistIndex& index = t.index;
  const GrowthPolicy& growth = b.config().growth;
  GrowthTimes* times = b.times();
  const bool threaded = pool::current_threads() > 1;
  std::vector<NodeEntry> level;
  level.push_back(std::move(root));
  for (std::uint64_t processed = 0; !level.empty() && growth.depth_allows(processed); ++processed) {
    std::size_t level_rows = 0;
    for (const NodeEntry& e : level) level_rows += e.rows.size();
    const bool parallel = level.size() > 1 && level_rows >= kParallelRows && threaded;

    // Tree changes and column draws on this thread, in list order, so node
    // numbering and samples do not depend on the pool.
    std::vector<PendingSplit> pending;
    for (NodeEntry& e : level) {
      if (b.takes(e.best)) {
        if (auto p = b.prepare_split(t.tree, t.store, index.cuts.cut_values, t.sampler, std::move(e))) {
          pending.push_back(std::move(*p));
        }
      } else {
        b.drop_histogram(e.hist);
        t.store.record_leaf(std::move(e));
      }
    }
    // Each phase runs over the level's splits (in parallel on a large level);
    // every split's work is its own, so the order of tasks changes nothing.
    const auto each = [&](std::size_t n, bool in_parallel, auto&& fn) {
      if (in_parallel) {
        tbb::parallel_for(std::size_t{0}, n, fn);
      } else {
        for (std::size_t i = 0; i < n; ++i) fn(i);
      }
    };
    if (times == nullptr) {
      // Untimed: each split's partition, histograms and children's searches
      // run as one task, so a level waits on one join instead of three (about
      // 4% of a tree on 8 threads), and the last searched level's histograms
      // are dropped as each pair is searched rather than all held at once.
      // Timed, the phases run one after another so each can be clocked.
      std::vector<std::pair<NodeEntry, NodeEntry>> built(pending.size());
      each(pending.size(), parallel,
           [&](std::size_t i) { built[i] = b.build_children(index, t.gpair, std::move(pending[i]), false); });
      std::vector<NodeEntry> next;
      next.reserve(built.size() * 2);
      for (auto& [left, right] : built) {
        next.push_back(std::move(left));
        next.push_back(std::move(right));
      }
      level = std::move(next);
      continue;
    }
    {
      PhaseClock clock(&times->partitioning);
      each(pending.size(), parallel, [&](std::size_t i) { b.partition(index, pending[i]); });
    }
    {
      PhaseClock clock(&times->histograms);
      each(pending.size(), parallel, [&](std::size_t i) { b.child_histograms(index, t.gpair, pending[i]); });
    }
    std::vector<NodeEntry> next;
    std::vector<std::optional<FeatureSet>> features;  // none: a leaf child, never searched
    next.reserve(pending.size() * 2);
    features.reserve(pending.size() * 2);
    std::size_t next_rows = 0;
    for (PendingSplit& p : pending) {
      if (p.leaf_children) {
        features.emplace_back();
        features.emplace_back();
      } else {
        features.emplace_back(std::move(p.left_features));
        features.emplace_back(std::move(p.right_features));
      }
      auto [left, right] = b.children_of(std::move(p));
      next_rows += left.rows.size() + right.rows.size();
      next.push_back(std::move(left));
      next.push_back(std::move(right));
    }
    {
      PhaseClock clock(&times->split_search);
      const bool search_parallel = next.size() > 1 && next_rows >= kParallelRows && threaded;
      each(next.size(), search_parallel, [&](std::size_t i) {
        if (!features[i]) return;
        b.search(index, next[i], *features[i]);
        b.release_histograms(next[i]);
      });
    }
    level = std::move(next);
  }
  t.store.record_leaves(level);
}

}  // namespace kelvara::tree::builder::histogram
