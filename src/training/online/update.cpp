// Reference: Utgoff 1989, Incremental Induction of Decision Trees (ID5R): keep a node's test while its statistics still support it, else rebuild the subtree.
// Incremental revision of boosted trees from cached node histograms: a node
// keeps its split while the split ranks within the tolerance among the
// node's candidate splits recomputed from its updated histogram, else the
// subtree is regrown; second-order gradient sums are each node's sufficient
// statistics.
#include "training/online/update.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "training/online/cells.hpp"
#include "training/online/regrow.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/split.hpp"

namespace kelvara::training::online::update {
namespace {

using tree::GradStats;
using tree::builder::WeightParams;

// Gradients are recomputed for whole blocks of rows around the changed ones.
constexpr std::uint64_t kGradientBlock = 16;
// A node's features are scanned in tasks of this many when its histogram is
// large enough to be worth it.
constexpr std::size_t kScanChunk = 4;
constexpr std::uint64_t kParallelScanBins = 2048;
// Rows walked down the new tree per task, and the rows from which that runs
// in parallel.
constexpr std::size_t kWalkChunk = 8192;
constexpr std::size_t kParallelWalkRows = 16384;
// Flagged rows whose margins grow per task, and the count from which they do so in parallel.
constexpr std::size_t kMarginChunk = 512;
constexpr std::size_t kParallelMarginRows = 2048;

double as_f32(double v) { return static_cast<double>(static_cast<float>(v)); }

struct Settings {
  WeightParams weights;  // lambda, alpha, max_delta_step and min_child_weight at their 32-bit values
  float eta = 0.3f;
  double gamma = 0.0;
  double tolerance = 1.0;
  bool dense = false;
};

// Twice the regularised loss at the node's weight; 0 without hessian.
inline float node_term(const WeightParams& w, double g, double h) {
  if (h <= 0.0) return 0.0f;
  const auto weight = static_cast<float>(tree::builder::clipped_weight(w, g, h));
  return tree::builder::objective_term(w, g, h, weight);
}

// eta x the Newton step of the sums; 0 when the hessian is too light.
float leaf_value(const Settings& s, const GradStats& sums) {
  const double h = sums.sum_hess;
  const double w =
      h > 0.0 && h >= s.weights.min_child_weight ? tree::builder::clipped_weight(s.weights, sums.sum_grad, h) : 0.0;
  return s.eta * static_cast<float>(w);
}

// Calls visit(gain, threshold, missing_left) for every valid candidate of
// feature f with a finite gain: forward (missing values right) over the bins
// in ascending order, then, when some rows of the node miss the feature,
// backward (missing values left) from the highest bin down.
template <class Visit>
void scan_feature(const data::HistCuts& cuts, std::span<const GradStats> hist, const GradStats& node, float parent,
                  const Settings& s, std::uint32_t f, Visit&& visit) {
  const std::uint32_t lo = cuts.cut_ptrs[f], hi = cuts.cut_ptrs[f + 1];
  if (cuts.categorical(f) || hi - lo < 2) return;
  const WeightParams& w = s.weights;
  const auto offer = [&](const GradStats& left, const GradStats& right, float threshold, bool missing_left) {
    if (!(left.sum_hess > 0.0 && left.sum_hess >= w.min_child_weight && right.sum_hess > 0.0 &&
          right.sum_hess >= w.min_child_weight)) {
      return;
    }
    const float gain =
        (parent - node_term(w, left.sum_grad, left.sum_hess)) - node_term(w, right.sum_grad, right.sum_hess);
    if (std::isfinite(gain)) visit(gain, threshold, missing_left);
  };
  GradStats left;
  for (std::uint32_t b = lo; b < hi; ++b) {
    left += hist[b];
    offer(left, node - left, cuts.cut_values[b], false);
  }
  // `left` now holds the feature's totals.
  if (s.dense || left == node) return;
  GradStats right;
  for (std::uint32_t b = hi; b-- > lo;) {
    right += hist[b];
    const float threshold = b == lo ? std::numeric_limits<float>::lowest() : cuts.cut_values[b - 1];
    offer(node - right, right, threshold, true);
  }
}

struct Decision {
  bool keep = false;
  float gain = 0.0f;
};

struct Counts {
  std::size_t candidates = 0;
  std::size_t above = 0;
};

// node_term without L1 term and step bound (alpha and max_delta_step 0), for
// a side with hessian: the same value up to the sign of a zero, which no
// comparison of gains sees.
inline float plain_term(double g, double h, double lambda) {
  const auto w = static_cast<float>(-g / (h + lambda));
  return static_cast<float>(2.0 * g * static_cast<double>(w) + (h + lambda) * static_cast<double>(w * w));
}

// Adds feature f's candidates and those whose gain beats `current` to `c`.
void count_feature(const data::HistCuts& cuts, std::span<const GradStats> hist, const GradStats& node, float parent,
                   const Settings& s, std::size_t f, float current, Counts& c) {
  const WeightParams& w = s.weights;
  if (w.alpha != 0.0 || w.max_delta_step != 0.0) {
    scan_feature(cuts, hist, node, parent, s, static_cast<std::uint32_t>(f), [&](float gain, float, bool) {
      ++c.candidates;
      c.above += gain > current ? 1 : 0;
    });
    return;
  }
  const std::uint32_t lo = cuts.cut_ptrs[f], hi = cuts.cut_ptrs[f + 1];
  if (cuts.categorical(f) || hi - lo < 2) return;
  const double lambda = w.lambda, least = w.min_child_weight;
  const auto offer = [&](const GradStats& left, const GradStats& right) {
    if (!(left.sum_hess > 0.0 && left.sum_hess >= least && right.sum_hess > 0.0 && right.sum_hess >= least)) return;
    const float gain = (parent - plain_term(left.sum_grad, left.sum_hess, lambda)) -
                       plain_term(right.sum_grad, right.sum_hess, lambda);
    if (!std::isfinite(gain)) return;
    ++c.candidates;
    c.above += gain > current ? 1 : 0;
  };
  GradStats left;
  for (std::uint32_t b = lo; b < hi; ++b) {
    left += hist[b];
    offer(left, node - left);
  }
  if (s.dense || left == node) return;
  GradStats right;
  for (std::uint32_t b = hi; b-- > lo;) {
    right += hist[b];
    offer(node - right, right);
  }
}

// Keeps the split when it is among the candidates, fewer than
// max(1, floor(tolerance x candidates)) of them beat it, and it gains gamma.
Decision decide(const data::HistCuts& cuts, const cache::NodeCache& cache, const Settings& s, const tree::Node& split) {
  const GradStats& node = cache.stats;
  const float parent = node_term(s.weights, node.sum_grad, node.sum_hess);
  // The node's own split, from its feature alone: without it the subtree regrows.
  std::optional<float> current;
  scan_feature(cuts, cache.histogram, node, parent, s, split.split_feature,
               [&](float gain, float threshold, bool missing_left) {
                 if (threshold == split.split_cond && missing_left == split.default_left) current = gain;
               });
  if (!current) return {};
  // Every feature: the candidates, and those that beat the split. Each task
  // reads the fixed histogram and sums only, so the counts are the same at any
  // thread count.
  const std::size_t threshold = cuts.total_bins() >= kParallelScanBins ? 0 : std::numeric_limits<std::size_t>::max();
  const auto counts =
      pool::map_chunks<Counts>(cuts.n_features, kScanChunk, threshold, [&](std::size_t begin, std::size_t end) {
        Counts c;
        for (std::size_t f = begin; f < end; ++f) count_feature(cuts, cache.histogram, node, parent, s, f, *current, c);
        return c;
      });
  Counts total;
  for (const Counts& c : counts) {
    total.candidates += c.candidates;
    total.above += c.above;
  }
  const auto allowed = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::floor(s.tolerance * static_cast<double>(total.candidates))));
  return {total.above < allowed && s.gamma <= *current, *current};
}

struct Counters {
  std::uint64_t kept = 0;
  std::uint64_t regrown = 0;
};

// One tree's revisit: the old tree and its cache in, the new tree out.
class TreeUpdate {
 public:
  TreeUpdate(const Incremental& in, const Settings& settings, const data::HistCuts& cuts, cache::TreeCache& cache,
             UndoLog& undo, const data::DMatrix* deleted_rows, std::optional<data::GHistIndex>& index,
             Counters& counters)
      : in_(in),
        s_(settings),
        cuts_(cuts),
        cache_(cache),
        undo_(undo),
        index_(index),
        counters_(counters),
        new_cells_(*in.new_data) {
    if (deleted_rows != nullptr) deleted_cells_.emplace(*deleted_rows);
  }

  tree::RegTree update(const tree::RegTree& old, std::span<const Delta> deltas);

  // The rows that fell into regrown subtrees, in the order of the regrows.
  std::vector<std::uint32_t> regrown_rows;

 private:
  struct Entry {
    std::uint32_t u = 0;  // the old node
    std::uint32_t v = 0;  // its place in the new tree
    std::uint64_t depth = 0;
    bool changed = false;  // some delta reaches it
  };

  bool delta_goes_left(const Delta& d, const tree::RegTree& old, const tree::Node& node) const {
    const Cells& cells = d.deleted ? *deleted_cells_ : new_cells_;
    return tree::RegTree::goes_left(old.categories, node, cells(d.row, node.split_feature));
  }
  std::vector<std::vector<std::uint32_t>> route_deltas(const tree::RegTree& old, std::span<const Delta> deltas) const;
  void keep_split(tree::RegTree& out, const Entry& e, const tree::Node& node, float gain,
                  const std::vector<std::vector<std::uint32_t>>& reaching);
  void regrow(tree::RegTree& out, const Entry& e);
  std::vector<std::uint32_t> rows_reaching(const tree::RegTree& out, std::uint32_t v) const;

  const Incremental& in_;
  const Settings& s_;
  const data::HistCuts& cuts_;
  cache::TreeCache& cache_;
  UndoLog& undo_;
  std::optional<data::GHistIndex>& index_;
  Counters& counters_;
  Cells new_cells_;
  std::optional<Cells> deleted_cells_;
  std::deque<Entry> queue_;
};

// The deltas reaching each old node, routed down the old splits (a kept split
// routes them the same way), each list in ascending delta order.
std::vector<std::vector<std::uint32_t>> TreeUpdate::route_deltas(const tree::RegTree& old,
                                                                 std::span<const Delta> deltas) const {
  std::vector<std::vector<std::uint32_t>> at(old.nodes.size());
  at[0].resize(deltas.size());
  for (std::uint32_t d = 0; d < deltas.size(); ++d) at[0][d] = d;
  // Parents precede their children in the node array of a grown tree; the
  // walk below takes them in breadth-first order, which needs no such rule.
  std::vector<std::uint32_t> order{0};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t u = order[i];
    const tree::Node& node = old.nodes[u];
    if (node.is_leaf() || at[u].empty()) continue;
    auto& left = at[static_cast<std::size_t>(node.left)];
    auto& right = at[static_cast<std::size_t>(node.right)];
    for (const std::uint32_t d : at[u]) (delta_goes_left(deltas[d], old, node) ? left : right).push_back(d);
    order.push_back(static_cast<std::uint32_t>(node.left));
    order.push_back(static_cast<std::uint32_t>(node.right));
  }
  return at;
}

// Every old node that deltas reach takes them, and its split is judged, in
// one parallel batch (a split below a regrown node is judged for nothing, but
// regrows are rare and one batch per tree keeps the threads busy). The nodes
// are then kept or regrown breadth first, which numbers the new tree.
tree::RegTree TreeUpdate::update(const tree::RegTree& old, std::span<const Delta> deltas) {
  tree::RegTree out = tree::RegTree::single_leaf(0.0f, 0.0f);
  undo_.take_nodes();
  undo_.add_nodes(1);
  std::vector<std::vector<std::uint32_t>> reaching = route_deltas(old, deltas);
  std::vector<UndoLog::NodeChange> changes;
  std::vector<std::uint32_t> changed_node;
  for (std::uint32_t u = 0; u < old.nodes.size(); ++u) {
    if (reaching[u].empty()) continue;
    changes.push_back(UndoLog::NodeChange{u, reaching[u], !old.nodes[u].is_leaf()});
    changed_node.push_back(u);
  }
  std::vector<Decision> decisions(old.nodes.size());
  undo_.apply(changes, deltas, [&](std::size_t k) {
    if (!changes[k].internal) return;
    const std::uint32_t u = changed_node[k];
    decisions[u] = decide(cuts_, undo_.old_node(u), s_, old.nodes[u]);
  });
  queue_.push_back(Entry{0, 0, 0, !reaching[0].empty()});
  while (!queue_.empty()) {
    const Entry e = queue_.front();
    queue_.pop_front();
    const tree::Node& node = old.nodes[e.u];
    if (node.is_leaf()) {
      const GradStats sums = undo_.old_node(e.u).stats;
      out.nodes[e.v].leaf_value = e.changed ? leaf_value(s_, sums) : node.leaf_value;
      out.nodes[e.v].sum_hess = static_cast<float>(sums.sum_hess);
      undo_.adopt(e.v, e.u);
      ++counters_.kept;
    } else if (!e.changed) {
      keep_split(out, e, node, node.split_gain, reaching);
    } else if (decisions[e.u].keep) {
      keep_split(out, e, node, decisions[e.u].gain, reaching);
    } else {
      regrow(out, e);
    }
  }
  return out;
}

void TreeUpdate::keep_split(tree::RegTree& out, const Entry& e, const tree::Node& node, float gain,
                            const std::vector<std::vector<std::uint32_t>>& reaching) {
  const auto [l, r] = out.expand(e.v, tree::NodeSplit::numeric(node.split_feature, node.default_left, node.split_cond),
                                 0.0f, 0.0f, 0.0f, 0.0f);
  undo_.add_nodes(2);
  out.nodes[e.v].sum_hess = static_cast<float>(undo_.old_node(e.u).stats.sum_hess);
  out.nodes[e.v].split_gain = gain;
  undo_.adopt(e.v, e.u);
  const auto left = static_cast<std::uint32_t>(node.left), right = static_cast<std::uint32_t>(node.right);
  queue_.push_back(Entry{left, l, e.depth + 1, !reaching[left].empty()});
  queue_.push_back(Entry{right, r, e.depth + 1, !reaching[right].empty()});
  ++counters_.kept;
}

std::vector<std::uint32_t> TreeUpdate::rows_reaching(const tree::RegTree& out, std::uint32_t v) const {
  const auto parts = pool::map_chunks<std::vector<std::uint32_t>>(in_.new_data->n_rows(), kWalkChunk, kParallelWalkRows,
                                                                  [&](std::size_t begin, std::size_t end) {
                                                                    std::vector<std::uint32_t> rows;
                                                                    for (std::size_t r = begin; r < end; ++r) {
                                                                      if (out.walk(new_cells_.row(r)) == v)
                                                                        rows.push_back(static_cast<std::uint32_t>(r));
                                                                    }
                                                                    return rows;
                                                                  });
  std::vector<std::uint32_t> rows;
  for (const auto& part : parts) rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

void TreeUpdate::regrow(tree::RegTree& out, const Entry& e) {
  if (!index_) index_.emplace(data::GHistIndex::from_dmatrix(*in_.new_data, cuts_));
  const std::vector<std::uint32_t> rows = rows_reaching(out, e.v);
  const tree::RegTree grown = grow_subtree(*in_.params, e.depth, *index_, cache_.gradients, rows);
  const std::size_t before = out.nodes.size();
  graft(out, e.v, grown, 0, s_.eta);
  undo_.add_nodes(out.nodes.size() - before);
  cache::fill_subtree(out, e.v, rows, cache_.gradients, *index_, *in_.new_data, cache_.nodes);
  regrown_rows.insert(regrown_rows.end(), rows.begin(), rows.end());
  ++counters_.regrown;
}

// Fresh pairs for the flagged rows, in their order: one loss call per run of
// consecutive 16-row blocks holding a flagged row (the last block takes the
// remaining rows).
std::vector<GradPair> fresh_pairs(const objective::Loss& loss, const data::DMatrix& data,
                                  std::span<const float> margins, std::span<const std::uint32_t> flagged) {
  const std::uint64_t rows = data.n_rows();
  const std::uint64_t blocks = std::max<std::uint64_t>(rows / kGradientBlock, 1);
  const auto block_of = [&](std::uint64_t r) { return std::min(r / kGradientBlock, blocks - 1); };
  const auto block_end = [&](std::uint64_t b) { return b + 1 == blocks ? rows : (b + 1) * kGradientBlock; };
  const std::span<const float> labels = *data.meta().labels;
  std::vector<GradPair> out;
  out.reserve(flagged.size());
  std::vector<GradPair> run_pairs;
  std::size_t i = 0;
  while (i < flagged.size()) {
    const std::uint64_t first = block_of(flagged[i]);
    std::uint64_t last = first;
    std::size_t j = i;
    while (j < flagged.size() && block_of(flagged[j]) <= last + 1) last = block_of(flagged[j++]);
    const std::uint64_t begin = first * kGradientBlock, end = block_end(last);
    data::MetaInfo meta;
    meta.n_rows = end - begin;
    meta.labels = labels.subspan(begin, end - begin);
    run_pairs.resize(end - begin);
    loss.gradient_info(margins.subspan(begin, end - begin), meta, run_pairs);
    for (; i < j; ++i) out.push_back(run_pairs[flagged[i] - begin]);
  }
  return out;
}

Settings settings_of(const config::TrainingParams& p, double tolerance, bool dense) {
  Settings s;
  s.weights =
      WeightParams{as_f32(p.lambda), as_f32(p.alpha), as_f32(p.resolved_max_delta_step()), as_f32(p.min_child_weight)};
  s.eta = static_cast<float>(p.eta);
  s.gamma = p.gamma;
  s.tolerance = tolerance;
  s.dense = dense;
  return s;
}

// Whether every added row (from `first` on) has a value in every column.
bool added_rows_full(const data::DMatrix& m, std::uint64_t first) {
  for (std::uint64_t r = first; r < m.n_rows(); ++r) {
    for (std::uint64_t c = 0; c < m.n_cols(); ++c) {
      if (!m.get(r, c)) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::uint32_t> row_bins(const data::HistCuts& cuts, const data::DMatrix& matrix, std::uint64_t row) {
  std::vector<std::uint32_t> bins;
  const float missing = matrix.missing();
  const auto add = [&](std::uint64_t f, float v) {
    if (data::is_missing(v, missing) || f >= cuts.n_features || cuts.n_bins(f) == 0) return;
    bins.push_back(cuts.bin_of(f, v));
  };
  if (const auto* dense = std::get_if<data::DenseStorage>(&matrix.storage())) {
    bins.reserve(matrix.n_cols());
    for (std::uint64_t c = 0; c < matrix.n_cols(); ++c) add(c, dense->values[row * matrix.n_cols() + c]);
  } else {
    const auto& csr = std::get<data::CsrStorage>(matrix.storage());
    bins.reserve(csr.indptr[row + 1] - csr.indptr[row]);
    for (std::uint64_t k = csr.indptr[row]; k < csr.indptr[row + 1]; ++k) add(csr.indices[k], csr.values[k]);
  }
  return bins;
}

void graft(tree::RegTree& target, std::uint32_t at, const tree::RegTree& source, std::uint32_t from, float scale) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{at, from}};
  while (!stack.empty()) {
    const auto [t, s] = stack.back();
    stack.pop_back();
    const tree::Node& src = source.nodes.at(s);
    target.nodes.at(t).sum_hess = src.sum_hess;
    if (src.is_leaf()) {
      target.nodes[t].leaf_value = scale * src.leaf_value;
      continue;
    }
    const auto [l, r] = target.expand(t, tree::NodeSplit::numeric(src.split_feature, src.default_left, src.split_cond),
                                      0.0f, 0.0f, 0.0f, 0.0f);
    target.nodes[t].split_gain = src.split_gain;
    stack.emplace_back(r, static_cast<std::uint32_t>(src.right));
    stack.emplace_back(l, static_cast<std::uint32_t>(src.left));
  }
}

namespace {

// The rows an update changes, each with its delta: the deleted rows' deltas
// first, then the flagged rows' (the added rows, later also those of regrown
// subtrees) in row order. A row's bins never change; its pair changes per tree.
struct ChangedRows {
  std::vector<std::uint64_t> deleted;  // ascending old rows
  std::optional<data::DMatrix> deleted_matrix;
  // New row i below `kept` is old row old_of[i]; the rest were added.
  std::uint64_t kept = 0;
  std::vector<std::uint64_t> old_of;
  std::vector<Delta> deltas;
  std::size_t first_flagged = 0;  // where the flagged rows' deltas start
  std::vector<bool> is_flagged;  // by new row
  std::vector<std::uint32_t> flagged;
};

Result<ChangedRows> changed_rows(const Incremental& in, const data::HistCuts& cuts) {
  const data::DMatrix& fresh_data = *in.new_data;
  const std::uint64_t old_rows = in.old_data->n_rows();
  const std::uint64_t rows = fresh_data.n_rows();
  ChangedRows c;
  for (std::uint64_t r = 0; r < old_rows; ++r) {
    if ((*in.deleted)[r]) c.deleted.push_back(r);
  }
  if (!c.deleted.empty()) c.deleted_matrix.emplace(KV_TRY(in.old_data->select_rows(c.deleted)));
  c.kept = old_rows - c.deleted.size();
  c.old_of.reserve(c.kept);
  for (std::uint64_t r = 0; r < old_rows; ++r) {
    if (!(*in.deleted)[r]) c.old_of.push_back(r);
  }
  c.deltas.reserve(c.deleted.size() + (rows - c.kept));
  for (std::uint64_t j = 0; j < c.deleted.size(); ++j) {
    c.deltas.push_back(Delta{row_bins(cuts, *c.deleted_matrix, j), j, 0.0, 0.0, true});
  }
  c.first_flagged = c.deltas.size();
  c.is_flagged.assign(rows, false);
  for (std::uint64_t r = c.kept; r < rows; ++r) {
    c.is_flagged[r] = true;
    c.flagged.push_back(static_cast<std::uint32_t>(r));
    c.deltas.push_back(Delta{row_bins(cuts, fresh_data, r), r, 0.0, 0.0, false});
  }
  return c;
}

// The trees revisited one after another, with what carries from one to the
// next: the changed rows, the flagged rows' margins under the new trees so
// far, the index regrows bin against, and the counts of kept and regrown
// nodes.
class Revision {
 public:
  Revision(const Incremental& in, ChangedRows rows, const objective::Loss& loss, const Settings& settings,
           cache::Cache& cache, UndoLog& undo)
      : in_(in),
        rows_(std::move(rows)),
        loss_(loss),
        s_(settings),
        cache_(cache),
        undo_(undo),
        intercept_(in.model->base_score.at(0)),
        margins_(in.new_data->n_rows(), intercept_),
        cells_(*in.new_data) {}

  // Sets the deltas to tree t's gradient changes and brings its cached
  // gradients to the changed rows.
  void prepare_deltas(std::size_t t);
  // Revisits tree t into `trees` and adds it to the flagged rows' margins;
  // returns the rows of its regrown subtrees, in the order of the regrows.
  std::vector<std::uint32_t> revisit(std::size_t t, std::vector<tree::RegTree>& trees);
  // Rows of regrown subtrees are tracked from now on, from their margins
  // under every new tree so far.
  void track_regrown(std::span<const std::uint32_t> regrown, std::span<const tree::RegTree> trees);

  UpdateReport report() const { return UpdateReport{counters_.kept, counters_.regrown, rows_.flagged.size()}; }

 private:
  const Incremental& in_;
  ChangedRows rows_;
  const objective::Loss& loss_;
  const Settings s_;
  cache::Cache& cache_;
  UndoLog& undo_;
  const float intercept_;
  std::vector<float> margins_;  // by new row; up to date for the flagged rows
  const Cells cells_;
  std::optional<data::GHistIndex> index_;
  Counters counters_;
};

void Revision::prepare_deltas(std::size_t t) {
  const cache::TreeCache& tc = cache_.trees[t];
  const std::vector<std::uint32_t>& flagged = rows_.flagged;
  const std::vector<GradPair> fresh = fresh_pairs(loss_, *in_.new_data, margins_, flagged);
  for (std::size_t j = 0; j < rows_.deleted.size(); ++j) {
    const GradPair& cached = tc.gradients[rows_.deleted[j]];
    rows_.deltas[j].grad = -static_cast<double>(cached.grad);
    rows_.deltas[j].hess = -static_cast<double>(cached.hess);
  }
  std::vector<std::uint32_t> kept_rows;
  std::vector<GradPair> kept_pairs;
  std::size_t n_kept_flagged = 0;
  while (n_kept_flagged < flagged.size() && flagged[n_kept_flagged] < rows_.kept) ++n_kept_flagged;
  kept_rows.reserve(n_kept_flagged);
  kept_pairs.reserve(n_kept_flagged);
  for (std::size_t k = 0; k < flagged.size(); ++k) {
    Delta& d = rows_.deltas[rows_.first_flagged + k];
    const std::uint32_t r = flagged[k];
    if (r < rows_.kept) {
      const GradPair& cached = tc.gradients[rows_.old_of[r]];
      d.grad = static_cast<double>(fresh[k].grad) - static_cast<double>(cached.grad);
      d.hess = static_cast<double>(fresh[k].hess) - static_cast<double>(cached.hess);
      kept_rows.push_back(r);
      kept_pairs.push_back(fresh[k]);
    } else {
      d.grad = static_cast<double>(fresh[k].grad);
      d.hess = static_cast<double>(fresh[k].hess);
    }
  }
  undo_.rewrite_gradients(rows_.deleted, std::span<const GradPair>(fresh).subspan(n_kept_flagged), kept_rows,
                          kept_pairs);
}

std::vector<std::uint32_t> Revision::revisit(std::size_t t, std::vector<tree::RegTree>& trees) {
  TreeUpdate tree_update(in_, s_, cache_.cuts, cache_.trees[t], undo_,
                         rows_.deleted_matrix ? &*rows_.deleted_matrix : nullptr, index_, counters_);
  trees.push_back(tree_update.update(in_.model->trees()[t], rows_.deltas));
  const tree::RegTree& grown = trees.back();
  const std::vector<std::uint32_t>& flagged = rows_.flagged;
  pool::for_chunks(flagged.size(), kMarginChunk, kParallelMarginRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) margins_[flagged[k]] += grown.predict_row(cells_.row(flagged[k]));
  });
  return std::move(tree_update.regrown_rows);
}

void Revision::track_regrown(std::span<const std::uint32_t> regrown, std::span<const tree::RegTree> trees) {
  std::vector<std::uint32_t> newly;
  for (const std::uint32_t r : regrown) {
    if (rows_.is_flagged[r]) continue;
    rows_.is_flagged[r] = true;
    newly.push_back(r);
  }
  if (newly.empty()) return;
  std::sort(newly.begin(), newly.end());
  pool::for_chunks(newly.size(), kMarginChunk, kParallelMarginRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      float m = intercept_;
      for (const tree::RegTree& done : trees) m += done.predict_row(cells_.row(newly[k]));
      margins_[newly[k]] = m;
    }
  });
  std::vector<std::uint32_t>& flagged = rows_.flagged;
  std::vector<Delta>& deltas = rows_.deltas;
  const std::size_t first_flagged = rows_.first_flagged;
  std::vector<std::uint32_t> merged;
  merged.reserve(flagged.size() + newly.size());
  std::vector<Delta> merged_deltas;
  merged_deltas.reserve(deltas.size() + newly.size());
  for (std::size_t j = 0; j < first_flagged; ++j) merged_deltas.push_back(std::move(deltas[j]));
  std::size_t a = 0, b = 0;
  while (a < flagged.size() || b < newly.size()) {
    if (b == newly.size() || (a < flagged.size() && flagged[a] < newly[b])) {
      merged.push_back(flagged[a]);
      merged_deltas.push_back(std::move(deltas[first_flagged + a++]));
    } else {
      merged.push_back(newly[b]);
      merged_deltas.push_back(Delta{row_bins(cache_.cuts, *in_.new_data, newly[b]), newly[b], 0.0, 0.0, false});
      ++b;
    }
  }
  flagged = std::move(merged);
  deltas = std::move(merged_deltas);
}

}  // namespace

Result<Revisited> Incremental::run(cache::Cache& cache, UndoLog& undo, RoundHook& on_tree) const try {
  ChangedRows rows = KV_TRY(changed_rows(*this, cache.cuts));
  const auto loss = KV_TRY(params->loss(1));
  const bool dense = cache.dense && added_rows_full(*new_data, rows.kept);
  undo.set_dense(dense);
  Revision revision(*this, std::move(rows), *loss, settings_of(*params, tolerance, dense), cache, undo);
  Revisited out;
  out.trees.reserve(model->trees().size());
  for (std::size_t t = 0; t < model->trees().size(); ++t) {
    undo.begin_tree(t);
    revision.prepare_deltas(t);
    const std::vector<std::uint32_t> regrown = revision.revisit(t, out.trees);
    revision.track_regrown(regrown, out.trees);
    if (on_tree(RoundEval{{}, t, nullptr}) == RoundControl::Stop) return fail(interrupted());
  }
  out.report = revision.report();
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::training::online::update
