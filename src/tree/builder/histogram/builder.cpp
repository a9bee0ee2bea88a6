// Reference: Ke et al. 2017 (LightGBM), Section 2.1: histogram tree growing with the subtraction trick.
#include "tree/builder/histogram/builder.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "tree/builder/histogram/one_feature.hpp"
#include "tree/builder/histogram/row_pass.hpp"
#include "tree/builder/leaves.hpp"
#include "tree/builder/partition.hpp"
#include "tree/builder/split.hpp"

namespace kelvara::tree::builder::histogram {

namespace {

using tree::hist::QuantHistogram;
using tree::hist::QuantizedGradients;

// Rows per task of the copy of the tree's row list.
constexpr std::size_t kRowCopyChunk = 65536;

// Narrows a node depth for the column sampler, which takes 32 bits; a deeper value is reported as
// a broken invariant instead of being silently truncated.
std::uint32_t depth_of(std::size_t depth) {
  if (depth > 0xFFFFFFFFu) error::broken_invariant("tree depth beyond 32 bits");
  return static_cast<std::uint32_t>(depth);
}

// The dequantised sums of the rows' quantised pairs, from exact integer sums.
GradStats quantized_sums(const QuantizedGradients& q, std::span<const std::uint32_t> rows) {
  // Integer accumulators make the total exact and independent of row order, and the steps scale it
  // once at the end: decoded pairs (3,1) and (-2,2) with grad_step 0.5 and hess_step 0.25 give g =
  // 1, h = 3, so sums (0.5, 0.75).
  std::int64_t g = 0, h = 0;
  for (const std::uint32_t r : rows) {
    // Every row index must address a packed pair of this tree's quantised gradients.
    if (r >= q.packed.size()) error::broken_invariant("row index beyond the quantised gradients");
    const auto [pg, ph] = tree::hist::decode(q.packed[r]);
    g += pg;
    h += ph;
  }
  return {q.grad_step * static_cast<double>(g), q.hess_step * static_cast<double>(h)};
}

// Float cells for the split search, scaled by the same steps the sums use.
std::vector<GradStats> dequantized(const QuantHistogram& hist, const QuantizedGradients& q) {
  std::vector<GradStats> out;
  tree::hist::dequantize_into(hist, out, q.grad_step, q.hess_step);
  return out;
}

// The stretch `part` of a row list, writable through the list itself.
std::span<std::uint32_t> within(std::span<std::uint32_t> list, std::span<const std::uint32_t> part) {
  // An empty part is answered before its pointer is compared, since an empty span's data pointer
  // need not lie inside the list.
  if (part.empty()) return {};
  if (part.data() < list.data() || part.data() + part.size() > list.data() + list.size()) {
    error::broken_invariant("a node's rows outside the tree's row list");
  }
  // Same offset, same length: a part starting three entries into a list of ten, four long, becomes
  // list.subspan(3, 4).
  return list.subspan(static_cast<std::size_t>(part.data() - list.data()), part.size());
}

// Merges the ascending runs of `rows` into one, in place: a merge per run
// boundary, linear in the rows where a sort would take n log n.
void merge_ascending_runs(std::span<std::uint32_t> rows) {
  // Trace for 2 5 9 1 4 3 8: the first run 2 5 9 ends at 3 and is left alone; run 1 4 ends at 5
  // and merges with the prefix into 1 2 4 5 9; run 3 8 ends at 7 and the last merge gives 1 2 3 4
  // 5 8 9.
  std::size_t sorted_end = 0;
  while (sorted_end < rows.size()) {
    std::size_t run_end = sorted_end + 1;
    while (run_end < rows.size() && rows[run_end - 1] <= rows[run_end]) ++run_end;
    if (sorted_end != 0) std::inplace_merge(rows.begin(), rows.begin() + sorted_end, rows.begin() + run_end);
    sorted_end = run_end;
  }
}

}  // namespace

std::vector<GradStats> HistogramPool::take(std::size_t n) {
  // A kept vector is reused when there is one; made_ counts only the vectors the pool had to
  // create.
  std::vector<GradStats> hist;
  {
    const std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      hist = std::move(kept_.back());
      kept_.pop_back();
    } else {
      ++made_;
    }
  }
  // Resizing and zeroing happen outside the lock; a reused vector keeps its capacity, so asking
  // for the same size again costs no allocation.
  hist.assign(n, GradStats{});
  return hist;
}

void HistogramPool::give(std::vector<GradStats> hist) {
  const std::lock_guard lock(mutex_);
  // Any size is accepted, since take() resizes on the way out.
  kept_.push_back(std::move(hist));
}

std::size_t HistogramPool::size() {
  const std::lock_guard lock(mutex_);
  return kept_.size();
}

std::size_t HistogramPool::made() {
  const std::lock_guard lock(mutex_);
  return made_;
}

void NodeStore::record_leaf(NodeEntry entry) {
  // Leaf rows are recorded only when the store was given a list for them (the caller's request or
  // leaf renewal).
  if (!leaf_rows) return;
  // A stretch divided for children the tree never took holds their rows side
  // after side (and their children's, for a run built deeper), each run in the
  // node's ascending order: merging the runs gives back the order the node had.
  if (entry.rows_divided) merge_ascending_runs(within(row_list, entry.rows));
  leaf_rows->push_back(LeafRows{RowIds(entry.rows.begin(), entry.rows.end()), static_cast<std::uint32_t>(entry.node)});
}

void NodeStore::record_leaves(std::span<NodeEntry> entries) {
  if (!leaf_rows) return;
  // The total row count decides between a serial loop and a parallel copy.
  std::size_t total = 0;
  for (const NodeEntry& e : entries) total += e.rows.size();
  if (total < kParallelRows || pool::current_threads() < 2) {
    for (NodeEntry& e : entries) record_leaf(std::move(e));
    return;
  }
  // The last leaves hold about every row of the tree: their copies are made
  // in parallel, each into its own slot, in the same order.
  const std::size_t first = leaf_rows->size();
  // Slots are sized up front so that each task writes only its own index and the leaves keep the
  // order of entries, as the serial path's push_back would.
  leaf_rows->resize(first + entries.size());
  tbb::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t i) {
    NodeEntry& e = entries[i];
    if (e.rows_divided) merge_ascending_runs(within(row_list, e.rows));
    (*leaf_rows)[first + i] = LeafRows{RowIds(e.rows.begin(), e.rows.end()), static_cast<std::uint32_t>(e.node)};
  });
}

HistogramTreeBuilder::HistogramTreeBuilder(BuilderSettings config, std::optional<HistReuse> reuse,
                                           const tree::hist::HistogramBackend& backend, std::uint64_t seed,
                                           HistogramPool* hists)
    : config_(std::move(config)), reuse_(std::move(reuse)), backend_(&backend), seed_(seed), hists_(hists) {
  // path_smooth_ is kept whatever the mode; extra trees take precedence over path smoothing, and
  // with neither set the mode stays Plain.
  path_smooth_ = config_.path_smooth;
  if (config_.extra_trees) {
    split_mode_ = SplitMode::ExtraTrees;
    extra_seed_ = *config_.extra_trees;
  } else if (config_.path_smooth > 0.0) {
    split_mode_ = SplitMode::PathSmooth;
  }
}

BestSplit HistogramTreeBuilder::evaluate(const data::GHistIndex& index, std::span<const GradStats> node_hist,
                                         const FeatureSet& features, const InteractionStep* interaction,
                                         const NodeContext& ctx) const {
  // The reuse pointer is null when this tree has no reuse view.
  const SearchSettings settings{split_mode_, path_smooth_, extra_seed_, &config_, reuse_ ? &*reuse_ : nullptr};
  std::optional<std::span<const std::uint32_t>> allowed;
  // Only an interaction step supplies an allowed-feature list; without one, evaluate receives
  // nullopt.
  if (interaction != nullptr) allowed = std::span<const std::uint32_t>(interaction->second);
  return builder::histogram::evaluate(settings, index.cuts, index.dense, node_hist, features, allowed, ctx);
}

bool HistogramTreeBuilder::takes(const BestSplit& best) const {
  // The growth policy decides from the gain and both children's hessian sums.
  return config_.growth.takes(best.gain, best.left.sum_hess, best.right.sum_hess);
}

// The tree's row list, divided in place as nodes split, and its scratch.
// Copied and checked for order in parallel chunks: on one thread the copy of
// a million rows was a few percent of a tree on 8 threads.
void HistogramTreeBuilder::set_up_row_list(std::span<const std::uint32_t> rows, bool want_leaf_rows, RowIds& tree_rows,
                                           RowIds& scratch) {
  // children_keep_rows(1, 2, ...) asks whether the root's two children, at depth 1 with two leaves
  // in the tree, would route rows; it and this test read slices_ and unrouted_, which must be set
  // first.
  if (slices_ || !children_keep_rows(1, 2, want_leaf_rows)) {
    // No split will route rows: the caller's list serves, read only.
    rows_ = rows;
    own_rows_ = {};
    scratch_ = {};
    rows_ascend_ = false;
    return;
  }
  tree_rows.resize(rows.size());
  scratch.resize(rows.size());
  // Each chunk copies its rows and checks order from one entry before its start, so chunk
  // boundaries are checked too: a chunk beginning at 65536 compares from row 65535 on. The list
  // ascends only if every chunk reports true.
  const std::vector<char> ascending =
      pool::map_chunks<char>(rows.size(), kRowCopyChunk, kRowCopyChunk, [&](std::size_t b, std::size_t e) {
        std::copy(rows.begin() + b, rows.begin() + e, tree_rows.begin() + b);
        return static_cast<char>(std::is_sorted(rows.begin() + (b == 0 ? 0 : b - 1), rows.begin() + e));
      });
  rows_ = tree_rows;
  own_rows_ = tree_rows;
  scratch_ = scratch;
  rows_ascend_ = std::ranges::all_of(ascending, [](char c) { return c != 0; });
}

void HistogramTreeBuilder::count_root_bytes(const data::GHistIndex& index, std::size_t n_rows) {
  // A compact index stores one byte per feature per row; otherwise the average count of bin ids
  // per row is taken at 2 or 4 bytes each, e.g. 3,000,000 ids over 1,000,000 rows in 16 bits gives
  // 6 bytes.
  double bin_bytes = static_cast<double>(index.n_features);  // compact: a byte per cell
  if (!index.is_compact()) {
    const double ids = index.n_rows == 0 ? 0.0 : static_cast<double>(index.index.size()) / index.n_rows;
    bin_bytes = ids * (index.index.is_u16() ? 2.0 : 4.0);
  }
  // Each row also reads its gradient pair and its 4-byte list entry; row_bytes_ is kept for the
  // children's accounting in make_children.
  row_bytes_ = bin_bytes + sizeof(GradPair) + sizeof(std::uint32_t);
  // Runs only with a growth-times record, as build_inner calls it just then.
  times_->histogram_bytes += static_cast<double>(n_rows) * row_bytes_;
}

GradStats HistogramTreeBuilder::root_histogram(const data::GHistIndex& index, std::span<const GradPair> gpair,
                                               std::span<const std::uint32_t> rows, std::vector<GradStats>& hist,
                                               std::optional<QuantNode>& quant) const {
  GradStats sums;
  // Quantised training: the pairs are quantised once per tree with this builder's seed, the root's
  // sums come from exact integer sums, and the integer histogram is kept with its gradients so
  // children can be derived by integer subtraction.
  if (const auto& qparams = config_.quantized) {
    auto grads = std::make_shared<const QuantizedGradients>(
        QuantizedGradients::quantize(gpair, qparams->bins, qparams->stochastic_rounding, seed_));
    QuantHistogram qhist = grads->build(index, rows);
    sums = quantized_sums(*grads, rows);
    hist = dequantized(qhist, *grads);
    quant = QuantNode{std::move(qhist), std::move(grads)};
    return sums;
  }
  auto fill = [&] {
    hist = take_histogram(index.cuts.cut_values.size());
    backend_->build(index, rows, gpair, hist);
  };
  // The sums and the histogram read the same rows and pairs and write different outputs, so they
  // can run side by side.
  if (pool::current_threads() > 1) {
    tbb::parallel_invoke([&] { sums = sum_rows(gpair, rows); }, fill);
  } else {
    sums = sum_rows(gpair, rows);
    fill();
  }
  return sums;
}

std::pair<RegTree, std::vector<LeafRows>> HistogramTreeBuilder::build_inner(const data::GHistIndex& index,
                                                                            std::span<const GradPair> gpair,
                                                                            std::span<const std::uint32_t> rows,
                                                                            ColumnSampler& sampler, bool want_leaf_rows,
                                                                            GrowthLoop grow) {
  // The backend is prepared with the index and pairs before any histogram is built.
  backend_->prepare(index, gpair);
  const auto& qparams = config_.quantized;
  // Plain splits and no leaf rows on an index of one or two features summed
  // in list order: the root's sums and cells come from one pass, and children
  // may come from their parent's cells (one feature) or from one pass over its
  // rows (row_pass.hpp), so a tree may route no row at all.
  const bool passes = !qparams && split_mode_ == SplitMode::Plain && !want_leaf_rows && index.n_features <= 2 &&
                      backend_->sums_in_list_order(index);
  GradStats sums;
  std::vector<GradStats> hist;
  std::optional<QuantNode> quant;
  // Held in an optional so that the histogram clock stops before the root's split search rather
  // than at the end of the scope.
  std::optional<PhaseClock> root_clock(std::in_place, times_ ? &times_->histograms : nullptr);
  if (passes) {
    hist = take_histogram(index.cuts.cut_values.size());
    sums = row_pass::root(*backend_, index, rows, gpair, hist);
  }
  // These flags must be known before the row list is set up, since set_up_row_list and
  // children_keep_rows read them.
  slices_ = passes && one_feature::applies(index, *backend_) && one_feature::finite(hist, sums);
  unrouted_ = passes && row_pass::applies(index, *backend_);
  // The tree's row list and its scratch, which the tree's spans point into.
  RowIds tree_rows;
  RowIds scratch;
  set_up_row_list(rows, want_leaf_rows, tree_rows, scratch);
  if (times_ != nullptr) count_root_bytes(index, rows.size());
  // Root sums and histogram, unless the pass above gave them.
  if (!passes) sums = root_histogram(index, gpair, rows, hist, quant);

  root_clock.reset();

  const FeatureSet features = sampler.sample(0);
  // A root without a positive hessian sum takes weight 0 instead of going through clipped_weight.
  const double root_weight = sums.sum_hess > 0.0 ? clipped_weight(config_.weights, sums.sum_grad, sums.sum_hess) : 0.0;
  // The root's rows are rows_, which points at the tree's own copy or at the caller's list; its
  // seed is the sampler's.
  NodeEntry root{std::move(quant), rows_, std::move(hist), BestSplit{}, nullptr, 0, 0, Bounds{},
                 sampler.seed(),   sums,  root_weight};
  {
    PhaseClock clock(times_ ? &times_->split_search : nullptr);
    search(index, root, features);
  }
  // The leaf value 0 stands until leaf values are set after growth.
  RegTree tree = RegTree::single_leaf(0.0f, static_cast<float>(sums.sum_hess));
  const bool renew = qparams && qparams->renew_leaves;
  NodeStore store{{sums}, {Bounds{}}, std::nullopt, own_rows_};
  // Leaf renewal needs every leaf's rows, so they are collected even when the caller did not ask;
  // they are handed back only when asked.
  if (want_leaf_rows || renew) store.leaf_rows.emplace();

  TreeInProgress growing{*this, index, gpair, tree, store, sampler};
  grow(growing, std::move(root));

  // Leaf renewal: exact float sums in place of the dequantised ones.
  if (renew) {
    // Indexing by leaf.node relies on stats staying aligned with the tree's node ids.
    for (const LeafRows& leaf : *store.leaf_rows) store.stats[leaf.node] = sum_rows(gpair, leaf.rows);
  }
  // In Plain mode, or with extra trees and no path smoothing, every leaf is recomputed from its
  // stats and bounds; with smoothing the leaves keep the values prepare_split gave them.
  if (split_mode_ == SplitMode::Plain || path_smooth_ <= 0.0) {
    finalize_leaf_values(tree.nodes, store.stats, store.bounds, config_.weights);
  } else if (tree.nodes.size() == 1) {
    // Under path smoothing the leaves keep the search's smoothed weights; a lone
    // root has none and takes its own weight.
    tree.nodes[0].leaf_value = static_cast<float>(root_weight);
  }
  std::vector<LeafRows> leaves;
  if (want_leaf_rows && store.leaf_rows) leaves = std::move(*store.leaf_rows);
  // The spans point into tree_rows and scratch, which end with this call; clearing them leaves
  // nothing in the builder pointing at them.
  rows_ = {};
  own_rows_ = {};
  scratch_ = {};
  return {std::move(tree), std::move(leaves)};
}

std::optional<PendingSplit> HistogramTreeBuilder::prepare_split(RegTree& tree, NodeStore& store,
                                                                std::span<const float> cut_values,
                                                                ColumnSampler& sampler, NodeEntry entry,
                                                                std::uint64_t leaves_after) {
  const BestSplit& best = entry.best;
  // Child bounds follow from the split's weights under the feature's monotone constraint.
  const auto [left_bounds, right_bounds] = child_bounds(entry.bounds, best.left_weight, best.right_weight,
                                                        config_.monotone_of(best.feature), best.upper_left());

  NodeSplit split;
  // Categorical splits keep their codes, a bin condition becomes the cut value at that bin, and
  // the remaining case is a split on missing values only.
  if (const auto* cats = std::get_if<SplitCategories>(&best.condition)) {
    split = NodeSplit::categorical(best.feature, best.default_left, cats->codes);
  } else if (const auto* v = std::get_if<SplitValue>(&best.condition)) {
    split = NodeSplit::numeric(best.feature, best.default_left, v->threshold);
  } else if (const auto* b = std::get_if<SplitBin>(&best.condition)) {
    if (b->bin >= cut_values.size()) error::broken_invariant("split bin beyond the cut values");
    split = NodeSplit::numeric(best.feature, best.default_left, cut_values[b->bin]);
  } else {
    split = NodeSplit::numeric(best.feature, best.default_left, kMissingOnlyThreshold);
  }
  // The children's weights and hessian sums become their provisional leaf values and covers.
  const auto children =
      tree.expand(entry.node, split, static_cast<float>(best.left_weight), static_cast<float>(best.left.sum_hess),
                  static_cast<float>(best.right_weight), static_cast<float>(best.right.sum_hess));
  tree.nodes[entry.node].split_gain = static_cast<float>(best.gain);

  if (reuse_) {
    if (const auto* cats = std::get_if<SplitCategories>(&best.condition)) {
      reuse_->record_categories(best.feature, cats->codes);
    } else if (const auto* b = std::get_if<SplitBin>(&best.condition)) {
      reuse_->record_bin(best.feature, b->bin);
    } else {
      reuse_->record_missing_only(best.feature);
    }
  }

  // Left then right, in the children's order, so stats and bounds stay indexed by node id.
  store.stats.push_back(best.left);
  store.bounds.push_back(left_bounds);
  store.stats.push_back(best.right);
  store.bounds.push_back(right_bounds);

  const std::size_t child_depth = entry.depth + 1;
  const bool leaf_children = config_.growth.children_stay_leaves(child_depth);
  // With the children staying leaves and no leaf rows wanted, no child entries are needed; the
  // sampler still draws twice so its later draws do not depend on this shortcut.
  if (leaf_children && !store.leaf_rows) {
    // The children stay leaves; the sampler still advances as if both were searched.
    (void)sampler.sample(depth_of(child_depth));
    (void)sampler.sample(depth_of(child_depth));
    return std::nullopt;
  }
  FeatureSet left_features = sampler.sample(depth_of(child_depth));
  FeatureSet right_features = sampler.sample(depth_of(child_depth));
  PendingSplit pending(std::move(entry), std::move(left_features), std::move(right_features), children, left_bounds,
                       right_bounds, leaf_children);
  // Whether the children's rows must be routed is decided from their depth and the leaf count
  // after this split.
  pending.keep_rows = children_keep_rows(child_depth, leaves_after, store.leaf_rows.has_value());
  return pending;
}

bool HistogramTreeBuilder::children_keep_rows(std::size_t child_depth, std::uint64_t leaves_after,
                                              bool leaf_rows) const {
  // Rows must be routed whenever leaf rows are kept or the one-pass child build is unavailable.
  if (leaf_rows || !unrouted_) return true;
  const GrowthPolicy& g = config_.growth;
  // The children are never split, or their splits build no children.
  if (!g.depth_allows(child_depth) || g.children_stay_leaves(child_depth + 1)) return false;
  // Loss-guided growth: a child's split would spend the last leaf, and so
  // build no children either.
  return g.by_levels() || g.max_leaves == 0 || leaves_after + 1 < g.max_leaves;
}

void HistogramTreeBuilder::partition(const data::GHistIndex& index, PendingSplit& pending) const {
  NodeEntry& parent = pending.entry;
  // Without routing the children get empty row spans, and their cells come from the one-feature or
  // one-pass branches of child_histograms.
  if (slices_ || !pending.keep_rows) {
    // Not routed: the children's cells come from the parent's cells or from
    // its rows as they are.
    pending.left_rows = {};
    pending.right_rows = {};
    return;
  }
  const BestSplit& best = parent.best;
  // The rows are the source's when one is set, else the parent's; writable() maps them into the
  // tree's own list, which partition_in_place reorders with the left rows first.
  const std::span<std::uint32_t> rows = writable(pending.source ? pending.source->rows : parent.rows);
  const std::size_t n_left =
      partition_in_place(index, rows, scratch_for(rows), best.feature, best.condition, best.default_left);
  // The stretch now belongs to the children, so the parent drops its view of it.
  parent.rows = {};
  pending.left_rows = rows.first(n_left);
  pending.right_rows = rows.subspan(n_left);
}

std::span<std::uint32_t> HistogramTreeBuilder::scratch_for(std::span<const std::uint32_t> rows) const {
  // The scratch stretch sits at the same offset as the rows in the own list, e.g. rows at offset
  // 1000, 50 long, use scratch[1000, 1050), so partitions of different nodes never share scratch.
  if (rows.empty()) return {};
  const std::span<std::uint32_t> own = within(own_rows_, rows);
  return scratch_.subspan(static_cast<std::size_t>(own.data() - own_rows_.data()), rows.size());
}

std::span<std::uint32_t> HistogramTreeBuilder::writable(std::span<const std::uint32_t> rows) const {
  return within(own_rows_, rows);
}

void HistogramTreeBuilder::child_histograms(const data::GHistIndex& index, std::span<const GradPair> gpair,
                                            PendingSplit& pending) const {
  NodeEntry& parent = pending.entry;
  // Children that stay leaves get no cells; the parent's rows, integer histogram and cells are
  // released below in every case.
  if (!pending.leaf_children) {
    if (slices_) {
      // One-feature slicing: the parent's cells are divided by the split condition, and no row is
      // read.
      std::vector<GradStats> hist = std::move(parent.hist);
      std::vector<GradStats> left = take_histogram(hist.size());
      std::tie(pending.left_hist, pending.right_hist) =
          one_feature::children(index.cuts, parent.best.condition, std::move(hist), std::move(left));
    } else if (!pending.keep_rows) {
      const std::size_t n = parent.hist.size();
      // Unrouted rows: one pass over the parent's rows fills both children from fresh histograms,
      // and the one left over goes back to the pool.
      row_pass::Children built =
          row_pass::children(index, pending.source ? pending.source->rows : parent.rows, gpair, parent.best.feature,
                             parent.best.condition, std::move(parent.hist), take_histogram(n), take_histogram(n));
      pending.left_hist = std::move(built.left);
      pending.right_hist = std::move(built.right);
      drop_histogram(built.spare);
    } else if (parent.quant) {
      const std::shared_ptr<const QuantizedGradients> grads = parent.quant->grads;
      // Subtraction in integers: only the smaller child is built and the larger is parent minus
      // smaller, exactly; 300 left and 700 right rows build the left and subtract, and a tie
      // builds the left.
      const bool left_small = pending.left_rows.size() <= pending.right_rows.size();
      QuantHistogram small = grads->build(index, left_small ? pending.left_rows : pending.right_rows);
      QuantHistogram large = tree::hist::subtract(parent.quant->hist, small);
      parent.quant.reset();
      pending.left_quant = QuantNode{left_small ? std::move(small) : std::move(large), grads};
      pending.right_quant = QuantNode{left_small ? std::move(large) : std::move(small), grads};
      pending.left_hist = dequantized(pending.left_quant->hist, *grads);
      pending.right_hist = dequantized(pending.right_quant->hist, *grads);
    } else {
      // Float path: the parent's cells and a fresh histogram go to the shared helper with both
      // children's rows.
      std::vector<GradStats> hist = std::move(parent.hist);
      std::vector<GradStats> built = take_histogram(hist.size());
      std::tie(pending.left_hist, pending.right_hist) = builder::child_histograms(
          *backend_, index, gpair, pending.left_rows, pending.right_rows, std::move(hist), std::move(built));
    }
  }
  parent.rows = {};
  parent.quant.reset();
  drop_histogram(parent.hist);
}

std::vector<GradStats> HistogramTreeBuilder::take_histogram(std::size_t n) const {
  // Without a pool, a fresh zeroed vector.
  return hists_ != nullptr ? hists_->take(n) : std::vector<GradStats>(n);
}

void HistogramTreeBuilder::drop_histogram(std::vector<GradStats>& hist) const {
  // Empty vectors are not pooled; the caller's vector is left empty either way.
  if (hists_ != nullptr && !hist.empty()) hists_->give(std::move(hist));
  hist = {};
}

std::pair<NodeEntry, NodeEntry> HistogramTreeBuilder::children_of(PendingSplit pending) const {
  // Child entries from the pending split as it stands: no partition, histogram build or search
  // happens here.
  return make_children(std::move(pending), true);
}

std::pair<NodeEntry, NodeEntry> HistogramTreeBuilder::build_children(const data::GHistIndex& index,
                                                                     std::span<const GradPair> gpair,
                                                                     PendingSplit pending, bool timed) const {
  // With timed false nothing is charged to the growth times, byte counts included.
  GrowthTimes* times = timed ? times_ : nullptr;
  {
    PhaseClock clock(times ? &times->partitioning : nullptr);
    partition(index, pending);
  }
  {
    PhaseClock clock(times ? &times->histograms : nullptr);
    child_histograms(index, gpair, pending);
  }
  const bool leaves = pending.leaf_children;
  // The feature sets are moved out before make_children consumes the pending split.
  const FeatureSet left_features = std::move(pending.left_features);
  const FeatureSet right_features = std::move(pending.right_features);
  auto [left, right] = make_children(std::move(pending), timed);
  if (!leaves) {
    PhaseClock clock(times ? &times->split_search : nullptr);
    // The two searches write different entries, so they run in parallel once the children hold
    // kParallelRows rows and more than one thread is available.
    if (left.rows.size() + right.rows.size() >= kParallelRows && pool::current_threads() > 1) {
      tbb::parallel_invoke([&] { search(index, left, left_features); }, [&] { search(index, right, right_features); });
    } else {
      search(index, left, left_features);
      search(index, right, right_features);
    }
    // Searched children whose own children would stay leaves drop their cells now, since no child
    // of theirs will be built from them.
    release_histograms(left);
    release_histograms(right);
  }
  return {std::move(left), std::move(right)};
}

std::pair<NodeEntry, NodeEntry> HistogramTreeBuilder::make_children(PendingSplit pending, bool account) const {
  NodeEntry& parent = pending.entry;
  const BestSplit& best = parent.best;
  // Only the smaller child is counted, the one the subtraction path builds: 300 and 700 rows add
  // 300 times row_bytes_.
  if (account && times_ != nullptr && !pending.leaf_children) {
    // A row's bin ids, gradient pair and list entry, for the smaller child.
    const std::size_t built = std::min(pending.left_rows.size(), pending.right_rows.size());
    times_->histogram_bytes += static_cast<double>(built) * row_bytes_;
  }
  std::shared_ptr<const InteractionStep> interaction;
  const std::optional<std::vector<std::uint32_t>> path =
      parent.interaction ? std::optional(parent.interaction->first) : std::nullopt;
  // The parent's path and the chosen feature give the next allowed step; both children share it,
  // and without one they carry null.
  if (auto step = config_.next_allowed(path, best.feature)) {
    interaction = std::make_shared<const InteractionStep>(std::move(*step));
  }
  const std::size_t depth = parent.depth + 1;
  // Children inherit the parent's seed; their sums and weights are the split's.
  NodeEntry left{std::move(pending.left_quant),
                 std::move(pending.left_rows),
                 std::move(pending.left_hist),
                 BestSplit{},
                 interaction,
                 pending.children.first,
                 depth,
                 pending.left_bounds,
                 parent.seed,
                 best.left,
                 best.left_weight};
  NodeEntry right{std::move(pending.right_quant),
                  std::move(pending.right_rows),
                  std::move(pending.right_hist),
                  BestSplit{},
                  interaction,
                  pending.children.second,
                  depth,
                  pending.right_bounds,
                  parent.seed,
                  best.right,
                  best.right_weight};
  return {std::move(left), std::move(right)};
}

void HistogramTreeBuilder::search(const data::GHistIndex& index, NodeEntry& entry, const FeatureSet& features) const {
  // The search sees the node's sums, bounds, id, row count, weight and seed.
  const NodeContext ctx{entry.sums, entry.bounds, entry.node, entry.rows.size(), entry.weight, entry.seed};
  entry.best = evaluate(index, entry.hist, features, entry.interaction.get(), ctx);
}

void HistogramTreeBuilder::release_histograms(NodeEntry& entry) const {
  // Cells are kept while this node's children may still be searched.
  if (!config_.growth.children_stay_leaves(entry.depth + 1)) return;
  drop_histogram(entry.hist);
  entry.quant.reset();
}

HistogramGrower::HistogramGrower(BuilderSettings settings, GrowthLoop grow)
    : settings_(std::move(settings)), grow_(grow) {}

GrownTree HistogramGrower::grow(const DataView& data, const TreeRequest& request) const {
  // Histogram growth needs a bin index, and the request must carry a sampler.
  if (data.index == nullptr) error::broken_invariant("histogram growth without a bin index");
  std::optional<HistReuse> view;
  // A reuse view is made per tree over this index's cuts.
  if (request.reuse != nullptr) view.emplace(*request.reuse, data.index->cuts);
  // Each tree gets its own builder, and all of them share the grower's histogram pool.
  HistogramTreeBuilder builder(settings_, std::move(view), *data.backend, request.seed, &hists_);
  builder.time_phases(request.times);
  // Only the split pairs reach the builder; the request's leaf pairs are not used here.
  auto [tree, leaves] = builder.build_inner(*data.index, request.gradients.split, request.rows, *request.sampler,
                                            request.want_leaf_rows, grow_);
  return {std::move(tree), std::move(leaves)};
}

}  // namespace kelvara::tree::builder::histogram
