/*
 * Records every change an approximate update makes to the cache so that it can be undone. For each
 * tree, begin_tree opens a log; then rewrite_gradients, take_nodes with add_nodes and adopt, and
 * apply change the cache while saving what they overwrite. Unless commit is called, the destructor
 * walks the logs newest first and puts back gradients, nodes, statistics and histogram cells
 * without allocating. It also puts back the `dense` value saved at construction.
 */
#include "training/online/undo.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "error/invariant.hpp"
#include "pool/pool.hpp"

namespace kelvara::training::online {
namespace {

// Below this many cell updates a batch of node changes stays on the calling thread.
constexpr std::size_t kParallelCells = 16384;

}  // namespace

UndoLog::UndoLog(cache::Cache& cache) : cache_(&cache), dense_(cache.dense) { trees_.reserve(cache.trees.size()); }

UndoLog::~UndoLog() {
  if (!committed_) restore();
}

void UndoLog::commit() noexcept {
  committed_ = true;
  trees_.clear();
}

void UndoLog::begin_tree(std::size_t t) {
  if (t >= cache_->trees.size()) error::broken_invariant("undo log for a tree outside the cache");
  trees_.emplace_back();
  trees_.back().tree = t;
}

// `deleted` must be sorted ascending and hold old row numbers; `kept_rows` number rows after the
// deletion and addition.
void UndoLog::rewrite_gradients(std::span<const std::uint64_t> deleted, std::span<const GradPair> added,
                                std::span<const std::uint32_t> kept_rows, std::span<const GradPair> kept_pairs) {
  TreeLog& log = trees_.back();
  std::vector<GradPair>& g = cache_->trees[log.tree].gradients;
  const std::uint64_t old_rows = g.size();
  const std::uint64_t rows = old_rows - deleted.size() + added.size();
  log.removed.reserve(deleted.size());
  log.overwritten.reserve(kept_rows.size());
  // Room to grow by a sixteenth keeps most updates from moving the list; the
  // capacity never falls below the old row count, so restoring allocates nothing.
  if (g.capacity() < rows) g.reserve(std::max(rows, old_rows + old_rows / 16));

  log.old_rows = old_rows;
  log.gradients_written = true;
  if (!deleted.empty()) {
    // Compacts in place from the first deleted row, saving each removed pair: for rows a..e with
    // deleted {1, 3}, (1, b) and (3, d) are saved and the list becomes a, c, e.
    std::uint64_t w = deleted.front();
    std::size_t j = 0;
    for (std::uint64_t r = deleted.front(); r < old_rows; ++r) {
      if (j < deleted.size() && deleted[j] == r) {
        log.removed.emplace_back(r, g[r]);
        ++j;
      } else {
        g[w++] = g[r];
      }
    }
    g.resize(w);
  }
  const std::size_t kept = g.size();
  g.resize(rows);
  std::copy(added.begin(), added.end(), g.begin() + static_cast<std::ptrdiff_t>(kept));
  for (std::size_t i = 0; i < kept_rows.size(); ++i) {
    // Each pair is saved before it is overwritten, so undoing these in reverse restores the oldest
    // value even when a row appears twice.
    log.overwritten.emplace_back(kept_rows[i], g[kept_rows[i]]);
    g[kept_rows[i]] = kept_pairs[i];
  }
}

void UndoLog::take_nodes() {
  TreeLog& log = trees_.back();
  cache::TreeCache& tree = cache_->trees[log.tree];
  log.origin.reserve(tree.nodes.size());
  std::vector<cache::NodeCache> fresh;
  fresh.reserve(tree.nodes.size());
  // The tree's node list starts empty and is filled by add_nodes and adopt; the old list stays in
  // the log until restore.
  log.old_nodes = std::exchange(tree.nodes, std::move(fresh));
  log.nodes_taken = true;
}

cache::NodeCache& UndoLog::old_node(std::size_t u) { return trees_.back().old_nodes.at(u); }

void UndoLog::add_nodes(std::size_t count) {
  TreeLog& log = trees_.back();
  std::vector<cache::NodeCache>& nodes = cache_->trees[log.tree].nodes;
  // Nodes that are never adopted keep origin -1, so restore drops them.
  log.origin.resize(nodes.size() + count, -1);
  nodes.resize(nodes.size() + count);
}

void UndoLog::adopt(std::size_t v, std::size_t u) {
  TreeLog& log = trees_.back();
  std::vector<cache::NodeCache>& nodes = cache_->trees[log.tree].nodes;
  if (v >= nodes.size() || u >= log.old_nodes.size()) error::broken_invariant("node cache outside its tree");
  nodes[v] = std::move(log.old_nodes[u]);
  log.origin[v] = static_cast<std::int64_t>(u);
}

void UndoLog::apply(std::span<const NodeChange> changes, std::span<const update::Delta> deltas,
                    const std::function<void(std::size_t)>& after) {
  TreeLog& log = trees_.back();
  const std::uint64_t total = cache_->cuts.total_bins();
  const std::size_t first = log.changed.size();
  std::size_t work = 0;
  // Every allocation first, the writes after.
  log.changed.reserve(first + changes.size());
  for (const NodeChange& c : changes) {
    cache::NodeCache& node = log.old_nodes.at(c.node);
    // Old stats are saved for every changed node; only internal nodes also get a dirty bitmap and
    // a histogram.
    log.changed.push_back(NodeLog{c.node, node.stats, false, {}, {}, false});
    if (!c.internal) continue;
    NodeLog& entry = log.changed.back();
    entry.touched.assign((total + 63) / 64, 0);
    if (node.histogram.empty()) {
      // A histogram created here is freed whole on restore, so its cells need no saving.
      entry.allocated = true;
      node.histogram.assign(total, tree::GradStats{});
    }
    for (const std::uint32_t d : c.which) work += deltas[d].bins.size();
  }
  const std::span<NodeLog> entries = std::span<NodeLog>(log.changed).subspan(first);
  // `parallel` is false below 16384 touched cells, unless a callback is given and there are at
  // least two changes.
  const bool parallel = work >= kParallelCells || (after && changes.size() >= 2);
  const auto each = [&](auto&& fn) {
    pool::for_chunks(changes.size(), 1, parallel ? 2 : changes.size() + 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) fn(changes[i], entries[i]);
    });
  };
  // The dirty bitmaps, then room for the old value of each touched cell.
  std::vector<std::size_t> counts(changes.size(), 0);
  each([&](const NodeChange& c, NodeLog& entry) {
    if (!c.internal) return;
    std::size_t count = 0;
    for (const std::uint32_t d : c.which) {
      for (const std::uint32_t b : deltas[d].bins) {
        std::uint64_t& word = entry.touched[b / 64];
        const std::uint64_t bit = std::uint64_t{1} << (b % 64);
        // A cell is counted once however many deltas hit it: bins {5, 70} and {5} set bit 5 of
        // word 0 and bit 6 of word 1, a count of 2.
        count += (word & bit) == 0 ? 1 : 0;
        word |= bit;
      }
    }
    counts[static_cast<std::size_t>(&entry - entries.data())] = count;
  });
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Reserving here lets the write pass below push only within capacity.
    if (!entries[i].allocated) entries[i].cells.reserve(counts[i]);
  }
  // From here on, restore writes the saved stats and cells back; before this, it only frees
  // histograms created here.
  for (NodeLog& entry : entries) entry.armed = true;
  // The writes: old cells kept, then the deltas added, in the deltas' order.
  each([&](const NodeChange& c, NodeLog& entry) {
    cache::NodeCache& node = log.old_nodes[c.node];
    if (c.internal && !entry.allocated) {
      for (std::size_t w = 0; w < entry.touched.size(); ++w) {
        for (std::uint64_t bits = entry.touched[w]; bits != 0; bits &= bits - 1) {
          // Old values are saved in ascending bin order, the same order restore reads them back
          // in.
          entry.cells.push_back(node.histogram[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))]);
        }
      }
    }
    for (const std::uint32_t d : c.which) {
      const update::Delta& delta = deltas[d];
      node.stats.sum_grad += delta.grad;
      node.stats.sum_hess += delta.hess;
      if (!c.internal) continue;
      for (const std::uint32_t b : delta.bins) {
        node.histogram[b].sum_grad += delta.grad;
        node.histogram[b].sum_hess += delta.hess;
      }
    }
    if (after) after(static_cast<std::size_t>(&entry - entries.data()));
  });
}

void UndoLog::restore_tree(TreeLog& log) noexcept {
  cache::TreeCache& tree = cache_->trees[log.tree];
  if (log.nodes_taken) {
    // Adopted nodes return to their old positions before the old list replaces the new one; nodes
    // added by add_nodes are dropped with it.
    for (std::size_t v = 0; v < tree.nodes.size() && v < log.origin.size(); ++v) {
      if (log.origin[v] >= 0) log.old_nodes[static_cast<std::size_t>(log.origin[v])] = std::move(tree.nodes[v]);
    }
    tree.nodes = std::move(log.old_nodes);
  }
  // Undone newest first, so a node changed by several apply calls ends with the stats its first
  // call saved.
  for (auto it = log.changed.rbegin(); it != log.changed.rend(); ++it) {
    cache::NodeCache& node = tree.nodes[it->node];
    // Swapping with an empty vector releases the memory apply allocated.
    if (it->allocated) std::vector<tree::GradStats>().swap(node.histogram);
    if (!it->armed) continue;
    node.stats = it->stats;
    if (it->allocated) continue;
    std::size_t k = 0;
    for (std::size_t w = 0; w < it->touched.size(); ++w) {
      for (std::uint64_t bits = it->touched[w]; bits != 0 && k < it->cells.size(); bits &= bits - 1) {
        node.histogram[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))] = it->cells[k++];
      }
    }
  }
  if (log.gradients_written) {
    std::vector<GradPair>& g = tree.gradients;
    // Overwrites are undone first because they number rows after the change, before the compaction
    // is reversed.
    for (auto it = log.overwritten.rbegin(); it != log.overwritten.rend(); ++it) g[it->first] = it->second;
    // Within the capacity, so neither resize allocates.
    std::size_t read = log.old_rows - log.removed.size();
    g.resize(read);
    g.resize(log.old_rows);
    std::size_t j = log.removed.size();
    // Walks down from the last old row, putting each removed pair back at its row and moving kept
    // pairs up from `read`: a, c, e with (1, b) and (3, d) becomes a, b, c, d, e.
    for (std::uint64_t w = log.old_rows; w-- > 0 && j > 0;) {
      if (log.removed[j - 1].first == w) {
        g[w] = log.removed[--j].second;
      } else {
        g[w] = g[--read];
      }
    }
  }
}

void UndoLog::restore() noexcept {
  for (auto it = trees_.rbegin(); it != trees_.rend(); ++it) restore_tree(*it);
  trees_.clear();
  cache_->dense = dense_;
}

}  // namespace kelvara::training::online
