// Reference: Zhang & Jung 2021, GBDT-MO: Gradient-Boosted Decision Trees for Multiple Outputs.
// Growth of a multi-output tree: best-first under `lossguide`, else level by
// level in batches; the expansion of a node with its monotone repair and
// bounds, the children's histograms and searches, and the leaf vectors.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "tree/builder/multi/grow.hpp"
#include "tree/builder/partition.hpp"
#include "tree/builder/split.hpp"
#include "tree/hist/walk.hpp"

namespace kelvara::tree::builder::multi {

namespace {

// A histogram build walks features in parallel above this many row x feature cells.
constexpr std::uint64_t kParallelHistCells = 0xFFFF;

// Open per-output bounds for nodes under monotone constraints. start seeds the root with them, and
// expand fills each new node's slots with them before narrowing.
constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kHighest = std::numeric_limits<float>::max();

// Narrows a depth to the 32 bits that the sampler takes. A depth above 0xFFFFFFFF is reported as a
// broken invariant instead of being truncated.
std::uint32_t depth_of(std::uint64_t depth) {
  if (depth > 0xFFFFFFFFu) error::broken_invariant("tree depth beyond 32 bits");
  return static_cast<std::uint32_t>(depth);
}

// True when any feature carries a nonzero monotone sign. start allocates the per-output lower and
// upper bounds only in that case.
bool has_monotone(const BuilderSettings& c) {
  return std::ranges::any_of(c.monotone, [](std::int8_t s) { return s != 0; });
}

// The sum over the outputs of one side's hessians, in f64.
double hess_total(std::span<const GradStats> side) {
  double h = 0.0;
  for (const GradStats& s : side) h += s.sum_hess;
  return h;
}

// Forwards to the histogram walker's visitor. build_hist passes it a generic lambda, so the sparse
// loop runs over the ids in whichever element type the index stores.
template <class F>
decltype(auto) visit_ids(const data::BinIds& b, F&& f) {
  return tree::hist::walk::detail::visit_ids(b, std::forward<F>(f));
}

}  // namespace

// Sums each output's gradient pairs per bin over the given rows into a flat vector where cell
// (bin, k) sits at bin*K+k. It takes one of three layouts: dense columns split by feature slices,
// compact byte rows split by feature ranges, or a row-pointer walk. All rows are checked against
// the gradients and the index before any cell is touched.
std::vector<GradStats> Grow::build_hist(std::span<const std::uint32_t> rows) const {
  const std::uint32_t K = n_outputs;
  const data::GHistIndex& ix = *index;
  const std::span<const GradPair> g = gradients.split;
  // Row r's K pairs sit at r*K onward, so 300 pairs with K=3 give 100 rows.
  const std::uint64_t grad_rows = g.size() / K;
  for (const std::uint32_t r : rows) {
    if (r >= grad_rows || r >= ix.n_rows) error::broken_invariant("row id beyond the gradients or the binned index");
  }
  std::vector<GradStats> hist(ix.cuts.total_bins() * K);
  const auto dense = tree::hist::walk::dense_columns(ix);
  // The parallel path needs dense columns, more than 0xFFFF row-by-feature cells and more than one
  // thread. For example, 1000 rows times 70 features gives 70000 cells and takes it. Each feature
  // writes only its own slice, so tasks never add to the same cell.
  if (dense && rows.size() * ix.n_features > kParallelHistCells && pool::current_threads() > 1) {
    const auto slices = tree::hist::feature_slices<GradStats>(ix, std::span<GradStats>(hist), K);
    tree::hist::walk::detail::visit_columns(dense, [&](const auto& copy) {
      tbb::parallel_for(std::size_t{0}, slices.size(), [&](std::size_t f) {
        // Columns are feature-major: feature f's ids start at f*n_rows.
        const auto column = copy.ids.subspan(f * ix.n_rows, ix.n_rows);
        const auto& slice = slices[f];
        // A global id less the slice's first bin, or a byte as it is.
        const std::size_t drop = slice.first_bin - copy.base(f);
        for (const std::uint32_t r : rows) {
          // The stored id less drop is the bin's place within the slice, and K cells follow per
          // bin.
          GradStats* cells = slice.cells.data() + (static_cast<std::size_t>(column[r]) - drop) * K;
          const GradPair* pairs = g.data() + static_cast<std::size_t>(r) * K;
          for (std::uint32_t k = 0; k < K; ++k) cells[k].add(pairs[k]);
        }
      });
    });
    return hist;
  }
  // Row r's bytes start at r*nf, and feature f's global bin is cut_ptrs[f] plus its byte.
  if (ix.is_compact()) {
    // Compact rows (a byte a cell): each cell takes its rows in list order,
    // over a task's range of features.
    const std::uint64_t nf = ix.n_features;
    const auto& offsets = ix.cuts.cut_ptrs;
    const auto walk = [&](std::uint64_t fb, std::uint64_t fe) {
      for (const std::uint32_t r : rows) {
        const GradPair* pairs = g.data() + static_cast<std::size_t>(r) * K;
        const std::uint8_t* bins = ix.compact.data() + static_cast<std::size_t>(r) * nf;
        for (std::uint64_t f = fb; f < fe; ++f) {
          GradStats* cells = hist.data() + (static_cast<std::size_t>(offsets[f]) + bins[f]) * K;
          for (std::uint32_t k = 0; k < K; ++k) cells[k].add(pairs[k]);
        }
      }
    };
    // Tasks never outnumber features, so no range is empty. Task t covers [t*nf/tasks,
    // (t+1)*nf/tasks): nf=10 with 4 tasks gives 0-2, 2-5, 5-7 and 7-10. Disjoint features mean
    // disjoint bins, so the cells do not overlap.
    const std::uint64_t tasks = std::min<std::uint64_t>(nf, pool::current_threads());
    if (rows.size() * nf > kParallelHistCells && tasks > 1) {
      // Contiguous feature ranges: a row's bytes are one line, read once a task.
      tbb::parallel_for(std::uint64_t{0}, tasks, [&](std::uint64_t t) { walk(t * nf / tasks, (t + 1) * nf / tasks); });
    } else {
      walk(0, nf);
    }
    return hist;
  }
  // Row r's global bin ids are ids[row_ptr[r]] up to row_ptr[r+1]. A feature absent from a row
  // adds to no cell. This path runs on one thread.
  visit_ids(ix.index, [&](auto ids) {
    for (const std::uint32_t r : rows) {
      const GradPair* pairs = g.data() + static_cast<std::size_t>(r) * K;
      for (std::uint64_t i = ix.row_ptr[r]; i < ix.row_ptr[r + 1]; ++i) {
        GradStats* cells = hist.data() + static_cast<std::size_t>(ids[i]) * K;
        for (std::uint32_t k = 0; k < K; ++k) cells[k].add(pairs[k]);
      }
    }
  });
  return hist;
}

// Must precede run: it resets the queue, the leaves and the leaf count. It fills the root's sums,
// weights and score before the root search, because evaluate reads node 0's sums and score.
void Grow::start(std::span<const std::uint32_t> rows, ColumnSampler& sampler) {
  const std::uint32_t K = n_outputs;
  // The leaf width is K unless separate leaf gradients are given, in which case it is their width.
  // finish checks the tree against the same rule.
  const std::uint32_t k_leaf = gradients.leaf.empty() ? K : gradients.leaf_outputs;
  if (k_leaf < 2) error::broken_invariant("a vector-leaf tree needs two outputs or more");
  const std::uint64_t grad_rows = gradients.split.size() / K;
  node_sums.assign(K, GradStats{});
  for (const std::uint32_t r : rows) {
    if (r >= grad_rows) error::broken_invariant("row id beyond the gradients");
    for (std::uint32_t k = 0; k < K; ++k) node_sums[k].add(gradients.split[static_cast<std::size_t>(r) * K + k]);
  }
  // Cover is the hessian total over all outputs; hessians 2.5 and 4 give 6.5.
  float cover = 0.0f;
  for (std::uint32_t k = 0; k < K; ++k) cover += static_cast<float>(node_sums[k].sum_hess);
  tree = RegTree::single_leaf(0.0f, cover, k_leaf);
  if (has_monotone(*config)) {
    lower.assign(K, kLowest);
    upper.assign(K, kHighest);
  }
  node_weights.assign(K, 0.0f);
  for (std::uint32_t k = 0; k < K; ++k) node_weights[k] = weight(0, k, node_sums[k].sum_grad, node_sums[k].sum_hess);
  node_scores.assign(1, 0.0);
  node_scores[0] = node_score(0);

  Entry root;
  root.histogram = build_hist(rows);
  const FeatureSet features = sampler.sample(0);
  // The root's features are drawn at depth 0.
  root.best = evaluate(0, root.histogram, features, nullptr, rows.size());
  root.rows.assign(rows.begin(), rows.end());
  queue.clear();
  queue.push_back(std::move(root));
  leaves.clear();
  num_leaves = 1;
  // Counts the root histogram, now in the queue, toward the peak estimate.
  note_histograms({});
}

// A split must be worth its gain, stay within the depth limit and leave room for one more leaf.
bool Grow::may_split(const Entry& e) const {
  const GrowthPolicy& growth = config->growth;
  return growth.gain_worthwhile_f32(e.best.gain) && growth.depth_allows(e.depth) && growth.leaves_allow(num_leaves);
}

// Chooses what to split next. Best-first mode takes one entry. Level mode takes up to max_batch
// entries of the front depth. A refused entry becomes a leaf at once. Each accepted entry raises
// num_leaves, since its split turns one leaf into two.
std::vector<Entry> Grow::pop() {
  std::vector<Entry> batch;
  if (queue.empty()) return batch;
  const auto to_leaf = [&](Entry& e) {
    leaves.push_back(LeafRows{std::move(e.rows), static_cast<std::uint32_t>(e.node)});
  };
  if (!config->growth.by_levels()) {
    std::size_t at = 0;
    for (std::size_t i = 1; i < queue.size(); ++i) {
      const Entry &c = queue[i], &b = queue[at];
      // Ties go to the lower order: gains 2.0 at order 5 and 2.0 at order 3 pick order 3.
      if (c.best.gain > b.best.gain || (c.best.gain == b.best.gain && c.order < b.order)) at = i;
    }
    Entry e = std::move(queue[at]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
    if (may_split(e)) {
      ++num_leaves;
      batch.push_back(std::move(e));
    } else {
      to_leaf(e);
    }
    return batch;
  }
  // run appends children behind the current entries, so depths never decrease along the queue.
  // This loop stops at the first deeper entry or once the batch is full.
  const std::uint64_t depth = queue.front().depth;
  std::size_t taken = 0;
  for (; taken < queue.size() && batch.size() < max_batch && queue[taken].depth == depth; ++taken) {
    Entry& e = queue[taken];
    if (may_split(e)) {
      ++num_leaves;
      batch.push_back(std::move(e));
    } else {
      to_leaf(e);
    }
  }
  // Taken entries were moved from in place, so they are dropped in one erase after the loop.
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
  return batch;
}

// Turns a popped entry into a split. It computes the child weights with their monotone repair,
// writes the split into the tree, extends the per-node arrays, narrows the bounds and partitions
// the rows. The parent histogram travels on for the sibling subtraction in children.
Expanded Grow::expand(Entry e) {
  const std::uint32_t K = n_outputs;
  const std::uint64_t n = e.node;
  const Candidate& c = e.best;
  const std::uint32_t f = c.feature;
  const std::int8_t sign = config->monotone_of(f);
  if (c.left.size() != K || c.right.size() != K) error::broken_invariant("a split candidate without K sums per side");

  std::vector<float> wa(K), wb(K);
  for (std::uint32_t k = 0; k < K; ++k) {
    wa[k] = weight(n, k, c.left[k].sum_grad, c.left[k].sum_hess);
    wb[k] = weight(n, k, c.right[k].sum_grad, c.right[k].sum_hess);
    // Children in the wrong monotone order share the best common weight.
    if (has_bounds() && sign != 0 && ((sign > 0 && !(wb[k] >= wa[k])) || (sign < 0 && !(wb[k] <= wa[k])))) {
      // With sign>0, wa=0.4 and wb=0.1 break the order, so both take the common weight. The
      // negated test also treats a NaN weight as out of order.
      wa[k] = wb[k] = common_weight(n, k, c.left[k], c.right[k]);
    }
  }
  // pop has already counted this split in num_leaves, so this asks whether the children may split
  // in turn.
  const bool searched = config->growth.depth_allows(e.depth + 1) && config->growth.leaves_allow(num_leaves);

  const bool categorical = std::holds_alternative<SplitCategories>(c.condition);
  const double hess_a = hess_total(c.left), hess_b = hess_total(c.right);
  // The tree sends listed categories left, and the candidate lists its right side.
  bool default_left = c.default_left;
  NodeSplit split;
  // The tree's left side holds the listed categories, which are the candidate's right. Both the
  // default direction and the A/B-to-node mapping therefore flip for categorical splits.
  if (const auto* cats = std::get_if<SplitCategories>(&c.condition)) {
    default_left = !c.default_left;
    split = NodeSplit::categorical(f, default_left, cats->codes);
  } else if (const auto* b = std::get_if<SplitBin>(&c.condition)) {
    // The bin is a global index into cut_values, and its cut value becomes the threshold.
    if (b->bin >= index->cuts.cut_values.size()) error::broken_invariant("split bin beyond the cut values");
    split = NodeSplit::numeric(f, default_left, index->cuts.cut_values[b->bin]);
  } else {
    split = NodeSplit::numeric(f, default_left, kMissingOnlyThreshold);
  }
  const float cover_a = static_cast<float>(hess_a), cover_b = static_cast<float>(hess_b);
  // Leaf values start at 0 and finish writes them. A's cover lands on the tree's right when the
  // split is categorical.
  const auto [left, right] =
      tree.expand(n, split, 0.0f, categorical ? cover_b : cover_a, 0.0f, categorical ? cover_a : cover_b);
  // The parent's hessian is the f64 total of both sides, cast once.
  tree.nodes[n].sum_hess = static_cast<float>(hess_a + hess_b);
  tree.nodes[n].split_gain = c.gain;
  // node_a holds the candidate's left sums and node_b its right, whatever their side in the tree.
  const std::uint64_t node_a = categorical ? right : left;
  const std::uint64_t node_b = categorical ? left : right;

  // Per-node arrays for both new nodes (in tree order), then A's and B's values.
  const std::uint64_t nodes = tree.nodes.size();
  node_sums.resize(nodes * K);
  node_weights.resize(nodes * K);
  node_scores.resize(nodes);
  for (std::uint32_t k = 0; k < K; ++k) {
    node_sums[node_a * K + k] = c.left[k];
    node_sums[node_b * K + k] = c.right[k];
    node_weights[node_a * K + k] = wa[k];
    node_weights[node_b * K + k] = wb[k];
  }
  if (has_bounds()) {
    lower.resize(nodes * K, kLowest);
    upper.resize(nodes * K, kHighest);
    for (std::uint32_t k = 0; k < K; ++k) {
      const float lo = lower[n * K + k], hi = upper[n * K + k];
      // The children split at the midpoint of their weights: wa=0.2 and wb=0.6 give 0.4. With
      // sign>0, A is capped at 0.4 and B floored at 0.4, both still within the parent's range.
      // After a repair wa equals wb, so mid is the common weight.
      const float mid = wa[k] + (wb[k] - wa[k]) * 0.5f;
      float a_lo = lo, a_hi = hi, b_lo = lo, b_hi = hi;
      if (sign > 0) {
        a_hi = mid;
        b_lo = mid;
      } else if (sign < 0) {
        a_lo = mid;
        b_hi = mid;
      }
      lower[node_a * K + k] = a_lo;
      upper[node_a * K + k] = a_hi;
      lower[node_b * K + k] = b_lo;
      upper[node_b * K + k] = b_hi;
    }
  }
  // Scores come after the sums and weights for both nodes are stored.
  node_scores[node_a] = node_score(node_a);
  node_scores[node_b] = node_score(node_b);

  auto [left_rows, right_rows] = partition_rows(*index, e.rows, f, c.condition, default_left);
  Expanded x;
  x.feature = f;
  x.parent_histogram = std::move(e.histogram);
  x.interaction = std::move(e.interaction);
  x.depth = e.depth;
  x.searched = searched;
  // A always gets the lower of the two node ids as its order, which pop uses to break ties.
  x.a = ExpandedChild{node_a, std::min(node_a, node_b), categorical ? std::move(right_rows) : std::move(left_rows)};
  x.b = ExpandedChild{node_b, std::max(node_a, node_b), categorical ? std::move(left_rows) : std::move(right_rows)};
  return x;
}

// Builds the histogram of the child with the smaller hessian total and takes the other as parent
// minus built. It then sets the children's interaction state and searches both. The method is
// const, so several splits can run at once.
std::pair<Entry, Entry> Grow::children(Expanded x, const FeatureSet& features_a, const FeatureSet& features_b) const {
  const std::uint32_t K = n_outputs;
  const auto total = [&](std::uint64_t node) {
    return hess_total(std::span<const GradStats>(node_sums).subspan(node * K, K));
  };
  // With totals of 3.0 for A and 7.0 for B, A's histogram is built from rows and B's is derived.
  // Ties build A.
  const bool build_a = total(x.a.node) <= total(x.b.node);
  std::vector<GradStats> built = build_hist(build_a ? x.a.rows : x.b.rows);
  std::vector<GradStats> rest = std::move(x.parent_histogram);
  if (rest.size() != built.size()) error::broken_invariant("a child histogram of another size than its parent's");
  // The subtraction holds because the two children's rows together are the parent's rows.
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] -= built[i];

  // When next_allowed yields no state, interaction stays null and evaluate keeps every sampled
  // feature. Both children share one state.
  std::shared_ptr<const InteractionState> interaction;
  const std::optional<std::vector<std::uint32_t>> path =
      x.interaction ? std::optional(x.interaction->first) : std::nullopt;
  if (auto step = config->next_allowed(path, x.feature)) {
    interaction = std::make_shared<const InteractionState>(std::move(*step));
  }
  const std::uint64_t depth = x.depth + 1;
  Entry a{
      std::move(x.a.rows), build_a ? std::move(built) : std::move(rest), {}, interaction, x.a.node, x.a.order, depth};
  Entry b{
      std::move(x.b.rows), build_a ? std::move(rest) : std::move(built), {}, interaction, x.b.node, x.b.order, depth};
  const auto search = [&](Entry& e, const FeatureSet& features) {
    e.best = evaluate(e.node, e.histogram, features, e.interaction.get(), e.rows.size());
  };
  // The two searches run in parallel only past kParallelSearchRows rows combined, and only with
  // more than one thread.
  if (a.rows.size() + b.rows.size() >= kParallelSearchRows && pool::current_threads() > 1) {
    tbb::parallel_invoke([&] { search(a, features_a); }, [&] { search(b, features_b); });
  } else {
    search(a, features_a);
    search(b, features_b);
  }
  return {std::move(a), std::move(b)};
}

// Loops until pop returns nothing, then writes the leaves. Expansion runs one entry at a time
// because it changes the tree and the per-node arrays, and its order fixes the node ids. Only the
// children's histograms and searches may run in parallel.
void Grow::run(ColumnSampler& sampler) {
  for (;;) {
    std::vector<Entry> batch = pop();
    if (batch.empty()) break;
    std::vector<Expanded> expanded;
    expanded.reserve(batch.size());
    for (Entry& e : batch) expanded.push_back(expand(std::move(e)));
    batch.clear();

    // Every feature set of the batch is drawn here, in batch order.
    std::vector<std::size_t> searched;
    std::vector<std::pair<FeatureSet, FeatureSet>> features;
    for (std::size_t i = 0; i < expanded.size(); ++i) {
      Expanded& x = expanded[i];
      // Children that may not split become leaves directly, and the parent histogram is freed.
      if (!x.searched) {
        leaves.push_back(LeafRows{std::move(x.a.rows), static_cast<std::uint32_t>(x.a.node)});
        leaves.push_back(LeafRows{std::move(x.b.rows), static_cast<std::uint32_t>(x.b.node)});
        x.parent_histogram = {};
        continue;
      }
      // Two draws per split, A then B, in batch order and outside the parallel part. The sampler's
      // sequence therefore does not depend on thread timing.
      FeatureSet fa = sampler.sample(depth_of(x.depth + 1));
      FeatureSet fb = sampler.sample(depth_of(x.depth + 1));
      features.emplace_back(std::move(fa), std::move(fb));
      searched.push_back(i);
    }
    // Results are indexed by position, so fresh keeps batch order whichever task finishes first.
    std::vector<std::optional<std::pair<Entry, Entry>>> results(searched.size());
    const auto grow_one = [&](std::size_t j) {
      results[j].emplace(children(std::move(expanded[searched[j]]), features[j].first, features[j].second));
    };
    if (searched.size() >= 2 && pool::current_threads() > 1) {
      tbb::parallel_for(std::size_t{0}, searched.size(), grow_one);
    } else {
      for (std::size_t j = 0; j < searched.size(); ++j) grow_one(j);
    }
    std::vector<Entry> fresh;
    fresh.reserve(2 * results.size());
    for (auto& r : results) {
      if (!r) error::broken_invariant("a split's children were not searched");
      fresh.push_back(std::move(r->first));
      fresh.push_back(std::move(r->second));
    }
    // Called while fresh still owns its histograms, so the queue and the new children are counted
    // together.
    note_histograms(fresh);
    for (Entry& e : fresh) {
      // Children at or below kMinSplitGain become leaves without passing through pop.
      if (e.best.gain > static_cast<float>(kMinSplitGain)) {
        queue.push_back(std::move(e));
      } else {
        leaves.push_back(LeafRows{std::move(e.rows), static_cast<std::uint32_t>(e.node)});
      }
    }
  }
  finish();
}

// Keeps the peak of histogram bytes held in the queue plus extra, as cells times
// sizeof(GradStats). It does nothing without a timing sink.
void Grow::note_histograms(std::span<const Entry> extra) {
  if (times == nullptr) return;
  double bytes = 0.0;
  for (const Entry& e : queue) bytes += static_cast<double>(e.histogram.size() * sizeof(GradStats));
  for (const Entry& e : extra) bytes += static_cast<double>(e.histogram.size() * sizeof(GradStats));
  times->peak_histogram_bytes = std::max(times->peak_histogram_bytes, bytes);
}

// Entries still queued become leaves, and the leaves are sorted by node id. Each leaf vector comes
// from the bounded node weights, or from separate leaf gradients when those are given.
void Grow::finish() {
  for (Entry& e : queue) leaves.push_back(LeafRows{std::move(e.rows), static_cast<std::uint32_t>(e.node)});
  queue.clear();
  std::ranges::sort(leaves, {}, &LeafRows::node);

  const std::uint32_t K = n_outputs;
  const std::size_t width = tree.size_leaf_vector;
  const bool own_gradients = !gradients.leaf.empty();
  if (width != (own_gradients ? gradients.leaf_outputs : K)) {
    error::broken_invariant("leaf-vector width differs from the leaf gradients");
  }
  for (const LeafRows& leaf : leaves) {
    // A leaf's vector starts at node*width in the flat leaf_vectors array.
    if (leaf.node >= tree.nodes.size()) error::broken_invariant("a leaf outside the tree");
    float* out = tree.leaf_vectors.data() + static_cast<std::size_t>(leaf.node) * width;
    if (!own_gradients) {
      for (std::uint32_t k = 0; k < K; ++k) out[k] = node_weights[static_cast<std::size_t>(leaf.node) * K + k];
      continue;
    }
    // Leaf values from their own gradients, without bounds.
    const std::uint32_t L = gradients.leaf_outputs;
    const std::uint64_t grad_rows = gradients.leaf.size() / L;
    std::vector<GradStats> sums(L);
    for (const std::uint32_t r : leaf.rows) {
      if (r >= grad_rows) error::broken_invariant("row id beyond the leaf gradients");
      for (std::uint32_t k = 0; k < L; ++k) sums[k].add(gradients.leaf[static_cast<std::size_t>(r) * L + k]);
    }
    // An output with no hessian gets 0 instead of a weight.
    for (std::uint32_t k = 0; k < L; ++k) {
      out[k] = sums[k].sum_hess > 0.0
                   ? static_cast<float>(clipped_weight(config->weights, sums[k].sum_grad, sums[k].sum_hess))
                   : 0.0f;
    }
  }
}

// Wires one Grow to the settings, index, gradients and timing sink, then runs start before run.
// The tree and the leaf rows are moved out.
std::pair<RegTree, std::vector<LeafRows>> MultiTreeBuilder::build(const data::GHistIndex& index,
                                                                  const MultiGradients& gradients,
                                                                  std::span<const std::uint32_t> rows,
                                                                  ColumnSampler& sampler) const {
  if (gradients.split_outputs == 0) error::broken_invariant("multi-output gradients of width 0");
  if (!gradients.leaf.empty() && gradients.leaf_outputs == 0) error::broken_invariant("leaf gradients of width 0");
  Grow g;
  g.config = &config_;
  g.cuts = &index.cuts;
  g.n_outputs = gradients.split_outputs;
  g.index = &index;
  g.gradients = gradients;
  g.times = times_;
  g.start(rows, sampler);
  g.run(sampler);
  return {std::move(g.tree), std::move(g.leaves)};
}

// Vector-leaf growth needs a bin index, and each call makes its own builder with the request's
// timing sink.
GrownTree MultiGrower::grow(const DataView& data, const TreeRequest& request) const {
  if (data.index == nullptr) error::broken_invariant("vector-leaf growth without a bin index");
  MultiTreeBuilder builder(settings_);
  builder.time_phases(request.times);
  auto [tree, leaves] = builder.build(*data.index, request.gradients, request.rows, *request.sampler);
  return {std::move(tree), std::move(leaves)};
}

}  // namespace kelvara::tree::builder::multi
