// The undo log of an approximate update. The update changes the cache in
// place (copying its histograms would cost more than the update); before the
// first write of each value the log keeps what is needed to put it back, so
// a stop, an abort or any error (an allocation failure included) leaves the
// cache exactly as it was. Every allocation happens before the writes it
// covers, and restoring allocates nothing.
//
// Per tree the log holds:
//   gradients  the deleted rows' pairs with their old positions, the old row
//              count and the old pairs of the rows overwritten; the list is
//              compacted in place and restored by re-inserting the removed
//              pairs from the back
//   nodes      the old node caches (the new tree's caches are moved out of
//              them; `origin` maps a new node to its old one), and per changed
//              old node its old sums and, through a dirty bitmap over the
//              global bins, the old value of each histogram cell it changed
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "gradient/grad_pair.hpp"
#include "training/online/cache.hpp"
#include "training/online/delta.hpp"

namespace kelvara::training::online {

class UndoLog {
 public:
  // Binds the log to the cache it restores; the cache must outlive it.
  explicit UndoLog(cache::Cache& cache);
  // Restores the cache unless the update committed.
  ~UndoLog();
  UndoLog(const UndoLog&) = delete;
  UndoLog& operator=(const UndoLog&) = delete;

  // Keeps every change and releases what the update replaced.
  void commit() noexcept;

  // Begins tree t's part of the log; trees are begun in order.
  void begin_tree(std::size_t t);

  // Brings the current tree's gradient list to the changed rows: drops the
  // rows `deleted` (ascending old positions), appends `added`, and overwrites
  // the kept rows `kept_rows` (new positions) with `kept_pairs`.
  void rewrite_gradients(std::span<const std::uint64_t> deleted, std::span<const GradPair> added,
                         std::span<const std::uint32_t> kept_rows, std::span<const GradPair> kept_pairs);

  // Moves the current tree's node caches into the log; the new tree's nodes
  // then get empty caches (add_nodes) or old ones back (adopt).
  void take_nodes();
  // The old cache of node u, while it is in the log.
  cache::NodeCache& old_node(std::size_t u);
  // Appends `count` empty caches for new nodes.
  void add_nodes(std::size_t count);
  // Moves old node u's cache into new node v's place.
  void adopt(std::size_t v, std::size_t u);

  // The deltas `which` reaching old node `node`; an internal node also takes
  // them into its histogram.
  struct NodeChange {
    std::size_t node = 0;
    std::span<const std::uint32_t> which;
    bool internal = false;
  };
  // Adds each change's deltas to its node's sums and, at an internal node, to
  // its histogram (allocated when empty), then calls `after(i)` for change i
  // while its histogram is still warm. The nodes are distinct; their writes
  // run in parallel in the calling pool.
  void apply(std::span<const NodeChange> changes, std::span<const update::Delta> deltas,
             const std::function<void(std::size_t)>& after = {});

  void set_dense(bool dense) { cache_->dense = dense; }

 private:
  struct NodeLog {
    std::size_t node = 0;
    tree::GradStats stats;
    bool allocated = false;               // the histogram was empty
    std::vector<std::uint64_t> touched;   // dirty bitmap over the global bins
    std::vector<tree::GradStats> cells;   // old values of the touched cells, ascending bin
    bool armed = false;                   // the writes may have started
  };
  struct TreeLog {
    std::size_t tree = 0;
    bool gradients_written = false;
    std::uint64_t old_rows = 0;
    std::vector<std::pair<std::uint64_t, GradPair>> removed;      // (old position, pair)
    std::vector<std::pair<std::uint64_t, GradPair>> overwritten;  // (new position, old pair)
    bool nodes_taken = false;
    std::vector<cache::NodeCache> old_nodes;
    std::vector<std::int64_t> origin;
    std::vector<NodeLog> changed;
  };

  void restore() noexcept;
  void restore_tree(TreeLog& log) noexcept;

  cache::Cache* cache_;
  bool dense_;
  bool committed_ = false;
  std::vector<TreeLog> trees_;
};

}  // namespace kelvara::training::online
