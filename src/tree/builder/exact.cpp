/*
 * Grows one regression tree level by level with exact greedy splits over pre-sorted columns.
 * SortedColumns::from_dmatrix turns the matrix into CSC columns sorted by value once, and
 * build_inner reuses them at every level. Each level maps rows to open frontier nodes, lets Level
 * scan each sampled feature column while keeping running gradient sums per node, and keeps each
 * node's best split. It then expands the tree and routes rows to the children. Per-node stats,
 * bounds and interaction paths grow beside the tree's nodes, row_node carries each row's node from
 * level to level, and leaf values are set once growth stops.
 */
#include "tree/builder/exact.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "data/sort.hpp"
#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "tree/builder/categorical.hpp"
#include "tree/builder/split.hpp"
#include "tree/constraints.hpp"

namespace kelvara::tree::builder::exact {

namespace {

// `row_position` of a row outside the tree or in a node that is not open.
constexpr std::uint32_t kNotOpen = 0xFFFFFFFFu;
// Below this many data rows scans and row routing stay on the calling thread.
constexpr std::uint64_t kParallelRows = 4096;
// Above this many cells the columns are sorted in parallel.
constexpr std::size_t kParallelSortCells = 65535;
// Columns at least this long are radix sorted; shorter ones by comparison.
constexpr std::size_t kRadixColumn = 1024;
constexpr float kMaxFinite = std::numeric_limits<float>::max();

// A node's interaction path and the features allowed below it.
using Path = std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>;

// A value with its row, so that both move together while a column is sorted.
struct Cell {
  float value;
  std::uint32_t row;
};

// Stable by value under `<` alone, so -0 and +0 stay in row order.
void sort_column(std::span<std::uint32_t> rows, std::span<float> values) {
  const std::size_t n = values.size();
  // Columns already in order, which include single-cell and constant ones, are left untouched.
  if (n < 2 || std::ranges::is_sorted(values)) return;
  std::vector<Cell> cells(n);
  for (std::size_t i = 0; i < n; ++i) cells[i] = {values[i], rows[i]};
  if (n >= kRadixColumn) {
    std::vector<Cell> scratch;
    std::vector<std::uint32_t> counters;
    // Zero's two signs share one key, as they compare equal.
    data::radix_sort(cells, scratch, counters,
                     [](const Cell& c) { return data::ordered_key(c.value == 0.0f ? 0.0f : c.value); });
  } else {
    std::ranges::stable_sort(cells, [](const Cell& a, const Cell& b) { return a.value < b.value; });
  }
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = cells[i].value;
    rows[i] = cells[i].row;
  }
}

// Midway between two adjacent distinct values; `hi` itself when no float lies
// between them, so that `lo` goes left and `hi` right.
float midpoint(float lo, float hi) {
  // Summing in double cannot overflow for two floats, so the mean is non-finite only when an input
  // is infinite. For 1 and the next float above it the mean rounds back to 1, so `hi` is returned.
  float m = static_cast<float>((static_cast<double>(lo) + static_cast<double>(hi)) * 0.5);
  if (!std::isfinite(m)) m = lo * 0.5f + hi * 0.5f;
  return m == lo ? hi : m;
}

// The scan state of one open node over one numeric feature.
struct NodeScanState {
  bool fast_bound = false;
  double lambda = 0.0;
  double parent_score = 0.0;
  bool bound_active = false;
  double bound_lambda = 0.0;
  double bound = 0.0;
  // acc sums the node's rows passed so far in this pass, total is the node's sums and last_value
  // is the last added row's value.
  GradStats acc;
  GradStats total;
  float last_value = 0.0f;
  bool allowed = false;
};

// The read-only context of one level's scan.
struct Level {
  const BuilderConfig& config;
  const WeightParams& weights;
  const SortedColumns& columns;
  std::span<const std::uint8_t> kinds;
  std::span<const GradPair> gpair;
  std::span<const std::uint32_t> row_position;
  std::span<const GradStats> stats;
  std::span<const Bounds> bounds;
  std::span<const Path> paths;
  std::span<const std::uint32_t> frontier;
  std::span<const float> scores;
  const ReuseSet* reuse;

  // A node without a path may use every feature; otherwise its allowed list must be sorted for the
  // binary search.
  bool allowed(std::uint32_t node, std::uint32_t f) const {
    const Path& p = paths[node];
    return !p || std::ranges::binary_search(p->second, f);
  }
  bool categorical(std::uint32_t f) const { return f < kinds.size() && (kinds[f] & data::kCategorical) != 0; }
  // `scores` is indexed by frontier position i, `bounds` by node id.
  SplitScorer scorer(std::size_t i, std::uint32_t f) const {
    return SplitScorer{&weights, bounds[frontier[i]], scores[i], config.monotone_of(f)};
  }

  void scan_feature(std::uint32_t f, std::span<BestSplit> best) const {
    if (f >= columns.n_cols()) error::broken_invariant("a sampled feature outside the sorted columns");
    if (categorical(f)) {
      scan_categorical(f, best);
    } else {
      scan_numeric(f, best);
    }
  }

 private:
  // Candidates that cannot beat the node's best are skipped without scoring,
  // when nothing but lambda shapes the gain; the margin covers rounding.
  void refresh_bound(NodeScanState& x, const BestSplit& b, std::uint32_t f) const {
    // Pruning stays off when the best lies on a higher feature, because a candidate of f with
    // equal gain would still replace it.
    if (!x.fast_bound || b.feature > f) {
      x.bound_active = false;
      return;
    }
    const double g = b.gain;
    const double h = x.total.sum_hess;
    x.bound_active = true;
    x.bound_lambda = x.lambda;
    // The bound is parent score plus best gain, lowered by a relative 2^-19 of their magnitudes
    // and a tiny absolute term, so rounding never prunes a candidate that could win.
    x.bound = (x.parent_score + g) + (std::fabs(x.parent_score) + std::fabs(g)) * -0x1p-19 -
              ((h + 2.0 * x.lambda) * (1.0 + 0x1p-20) + 1.0) * 0x1p-144 * (1.0 + 0x1p-20);
  }

  void setup(std::vector<NodeScanState>& states, std::span<const BestSplit> best, std::uint32_t f) const {
    // The gain must depend on lambda alone: no reuse penalty, no monotone constraint on f, zero
    // alpha and max_delta_step, and lambda plus min_child_weight of at least 0.001. Each node also
    // needs infinite bounds and a finite score.
    const bool plain = reuse == nullptr && config.monotone_of(f) == 0 && weights.alpha == 0.0 &&
                       weights.max_delta_step == 0.0 && weights.lambda + weights.min_child_weight >= 0.001;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const std::uint32_t node = frontier[i];
      NodeScanState& x = states[i];
      x = NodeScanState{};
      x.total = stats[node];
      x.allowed = allowed(node, f);
      x.lambda = weights.lambda;
      x.parent_score = static_cast<double>(scores[i]);
      const Bounds& b = bounds[node];
      x.fast_bound = plain && std::isinf(b.lower) && b.lower < 0 && std::isinf(b.upper) && b.upper > 0 &&
                     std::isfinite(scores[i]);
      refresh_bound(x, best[i], f);
    }
  }

  // Scores one candidate; A is the side holding the rows already passed (left
  // in the ascending pass, right in the descending one).
  void evaluate(NodeScanState& x, BestSplit& b, std::size_t i, std::uint32_t f, const GradStats& a,
                const GradStats& o, float threshold, bool descending) const {
    // Compares A.g²(λ+O.h) + O.g²(λ+A.h) with bound·(λ+A.h)(λ+O.h), the two sides' g²/(h+λ)
    // against parent score plus best gain without dividing; the 1 + 2^-19 factor leaves near
    // misses to full scoring.
    if (x.bound_active) {
      const double la = x.bound_lambda + a.sum_hess;
      const double lo = x.bound_lambda + o.sum_hess;
      if (la > 0.0 && lo > 0.0 &&
          (a.sum_grad * a.sum_grad * lo + o.sum_grad * o.sum_grad * la) * (1.0 + 0x1p-19) < x.bound * la * lo) {
        return;
      }
    }
    // In the descending pass the rows not yet passed, lower values and missing rows, form the left
    // side, so default_left equals `descending`.
    const GradStats& left = descending ? o : a;
    const GradStats& right = descending ? a : o;
    const SplitScore s = scorer(i, f).loss_chg(left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess);
    if (s.valid == 0) return;
    float gain = s.gain;
    // The reuse penalty comes off before the comparison, so the stored gain is net of it.
    if (reuse != nullptr) gain -= reuse->threshold_split_penalty(f, threshold);
    if (std::isinf(gain)) return;
    const float current = static_cast<float>(b.gain);
    // Equal gains go to the lower feature; each new best tightens the pruning bound.
    if (!(gain > current || (gain >= current && f < b.feature))) return;
    b = BestSplit{SplitValue{threshold},
                  static_cast<double>(gain),
                  left,
                  right,
                  static_cast<double>(s.left_weight),
                  static_cast<double>(s.right_weight),
                  f,
                  descending,
                  0};
    refresh_bound(x, b, f);
  }

  void scan_pass(std::uint32_t f, std::span<BestSplit> best, std::vector<NodeScanState>& states,
                 bool descending) const {
    const std::size_t s = columns.offsets[f], e = columns.offsets[f + 1];
    const double mcw = weights.min_child_weight;
    setup(states, best, f);
    for (std::size_t k = 0; k < e - s; ++k) {
      const std::size_t p = descending ? e - 1 - k : s + k;
      const std::uint32_t r = columns.rows[p];
      const std::uint32_t i = row_position[r];
      // Rows outside the subset or in closed nodes are skipped, as are nodes whose path forbids f.
      if (i == kNotOpen) continue;
      NodeScanState& x = states[i];
      if (!x.allowed) continue;
      const float v = columns.values[p];
      // A threshold is tried before adding a row only where its value differs from the previous
      // one, so equal values never straddle it. Both sides need hessian of at least
      // min_child_weight, and the passed side must be non-zero.
      if (x.acc.sum_hess != 0.0 && mcw <= x.acc.sum_hess && v != x.last_value) {
        const GradStats o = x.total - x.acc;
        if (mcw <= o.sum_hess) {
          const float t = descending ? midpoint(v, x.last_value) : midpoint(x.last_value, v);
          evaluate(x, best[i], i, f, x.acc, o, t, descending);
        }
      }
      x.acc.add(gpair[r]);
      x.last_value = v;
    }
    // Every present row of the node against its missing ones.
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      NodeScanState& x = states[i];
      if (!x.allowed) continue;
      const GradStats o = x.total - x.acc;
      if (!(mcw <= x.acc.sum_hess && mcw <= o.sum_hess)) continue;
      const float lv = x.last_value;
      float t;
      // The threshold lies past the last present value by |v| + 1e-6, e.g. 2 gives about 4.000001
      // ascending, so all present rows land on A. On overflow the largest finite float is used,
      // and an ascending pass whose last value is already that float is skipped.
      if (descending) {
        t = lv - (std::fabs(lv) + 1e-6f);
        if (!std::isfinite(t)) t = -kMaxFinite;
      } else {
        t = lv + (std::fabs(lv) + 1e-6f);
        if (!std::isfinite(t)) {
          if (!(lv < kMaxFinite)) continue;
          t = kMaxFinite;
        }
      }
      evaluate(x, best[i], i, f, x.acc, o, t, descending);
    }
  }

  void scan_numeric(std::uint32_t f, std::span<BestSplit> best) const {
    const std::size_t s = columns.offsets[f], e = columns.offsets[f + 1];
    std::vector<NodeScanState> states(frontier.size());
    // Without missing cells the descending pass already sends missing left at
    // no cost; a constant column has no split between present values.
    if (e - s < columns.n_rows && e > s && columns.values[s] != columns.values[e - 1]) {
      scan_pass(f, best, states, false);
    }
    scan_pass(f, best, states, true);
  }

  void scan_categorical(std::uint32_t f, std::span<BestSplit> best) const {
    const std::size_t s = columns.offsets[f], e = columns.offsets[f + 1];
    const std::size_t n = e - s;
    std::vector<std::uint32_t> code(n);
    // Values become dense indices into the sorted distinct codes, so each node tallies into a
    // vector sized by the codes in the column.
    for (std::size_t k = 0; k < n; ++k) code[k] = tree::category_code(columns.values[s + k]);
    std::vector<std::uint32_t> distinct = code;
    std::ranges::sort(distinct);
    distinct.erase(std::ranges::unique(distinct).begin(), distinct.end());
    for (auto& c : code) c = static_cast<std::uint32_t>(std::ranges::lower_bound(distinct, c) - distinct.begin());

    // The column's positions grouped by open node, column order kept.
    const std::size_t open = frontier.size();
    // Counting sort: start[i+1] counts node i's positions, the prefix sum turns counts into
    // offsets, and fill places each position, grouping by node while keeping column order.
    std::vector<std::size_t> start(open + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t i = row_position[columns.rows[s + k]];
      if (i != kNotOpen) ++start[i + 1];
    }
    for (std::size_t i = 0; i < open; ++i) start[i + 1] += start[i];
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    std::vector<std::uint32_t> grouped(start[open]);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t i = row_position[columns.rows[s + k]];
      if (i != kNotOpen) grouped[fill[i]++] = static_cast<std::uint32_t>(k);
    }

    std::vector<CategoryEntry> entries(distinct.size());
    for (std::size_t i = 0; i < open; ++i) {
      const std::uint32_t node = frontier[i];
      if (!allowed(node, f)) continue;
      // Entries are reset to every distinct code of the column, so codes absent from the node
      // carry zero stats; the node's full sums, missing rows included, go in as node_sums.
      for (std::size_t c = 0; c < distinct.size(); ++c) entries[c] = CategoryEntry{distinct[c], GradStats{}};
      for (std::size_t q = start[i]; q < start[i + 1]; ++q) {
        const std::uint32_t k = grouped[q];
        entries[code[k]].stats.add(gpair[columns.rows[s + k]]);
      }
      sweep_categorical(best[i], entries, scorer(i, f), f, reuse, stats[node]);
    }
  }
};

// A chunk's best replaces the merged one only when it is a real split and wins
// under the offer rule; chunks come in feature order.
void merge_best(BestSplit& into, BestSplit&& from) {
  const float g = static_cast<float>(from.gain);
  // Zero, negative and non-finite gains never win, so a chunk without a split leaves the merged
  // best untouched; equal gains go to the lower feature as in evaluate.
  if (!(g > 0.0f && std::isfinite(g))) return;
  const float current = static_cast<float>(into.gain);
  if (g > current || (g >= current && from.feature < into.feature)) into = std::move(from);
}

}  // namespace

SortedColumns SortedColumns::from_dmatrix(const data::DMatrix& matrix) {
  data::CscMatrix csc = matrix.to_csc();
  SortedColumns out;
  out.offsets = std::move(csc.col_ptr);
  out.rows = std::move(csc.row_ids);
  out.values = std::move(csc.values);
  out.n_rows = csc.n_rows;
  // Empty offsets get a lone 0 so that the column count and the offset lookups below still work on
  // a matrix without columns.
  if (out.offsets.empty()) out.offsets.push_back(0);
  const auto sort_columns = [&](std::size_t b, std::size_t e) {
    for (std::size_t f = b; f < e; ++f) {
      const std::size_t s = out.offsets[f], len = out.offsets[f + 1] - s;
      sort_column(std::span(out.rows).subspan(s, len), std::span(out.values).subspan(s, len));
    }
  };
  const std::size_t n_cols = out.n_cols();
  // Columns sort independently, so large matrices spread them over the pool's threads.
  if (out.values.size() > kParallelSortCells && pool::current_threads() > 1) {
    pool::for_chunks(n_cols, 1, 0, sort_columns);
  } else {
    sort_columns(0, n_cols);
  }
  return out;
}

ExactTree ExactTreeBuilder::build_inner(const SortedColumns& columns, const data::DMatrix& matrix,
                                        std::span<const GradPair> gpair,
                                        std::span<const std::uint32_t> subset, ColumnSampler& sampler,
                                        bool want_leaf_rows) {
  const std::uint64_t n_rows = matrix.n_rows();
  // The sorted columns must have this matrix's row count, and subset rows must lie inside it.
  if (columns.n_rows != n_rows) error::broken_invariant("sorted columns of another data matrix");
  const WeightParams& weights = config_.weights;
  const std::size_t threads = pool::current_threads();

  // Rows keep -1 when outside the subset and then enter no sum, scan or leaf row list.
  std::vector<std::int32_t> row_node(n_rows, -1);
  for (const std::uint32_t r : subset) {
    if (r >= n_rows) error::broken_invariant("a subset row outside the data");
    row_node[r] = 0;
  }
  const GradStats root = sum_rows(gpair, subset);
  ExactTree out{RegTree::single_leaf(0.0f, static_cast<float>(root.sum_hess)), {}};
  RegTree& tree = out.tree;
  std::vector<GradStats> stats{root};
  std::vector<Bounds> bounds{Bounds{}};
  std::vector<Path> paths(1);
  std::vector<std::uint32_t> frontier{0};
  std::vector<std::uint32_t> row_position(n_rows, kNotOpen);
  const std::vector<std::uint8_t> kinds = matrix.column_kinds();

  // A max_depth of 0 sets no depth limit; growth also ends when a level expands no node.
  for (std::uint64_t d = 0; !frontier.empty() && !(config_.max_depth != 0 && d == config_.max_depth); ++d) {
    const FeatureSet features = sampler.sample(static_cast<std::uint32_t>(d));
    std::vector<float> scores(frontier.size());
    std::vector<std::uint32_t> node_position(tree.nodes.size(), kNotOpen);
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const std::uint32_t node = frontier[i];
      // node_position maps a node id to its frontier index, and row_position maps each row through
      // it, kNotOpen for rows in leaves closed earlier.
      scores[i] = stats[node].sum_hess > 0.0 ? node_score(weights, stats[node], bounds[node]) : 0.0f;
      node_position[node] = static_cast<std::uint32_t>(i);
    }
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      row_position[r] = row_node[r] >= 0 ? node_position[static_cast<std::size_t>(row_node[r])] : kNotOpen;
    }

    const Level level{config_, weights, columns,  kinds,    gpair,  row_position,
                      stats,   bounds,  paths,    frontier, scores, reuse_ ? &*reuse_ : nullptr};
    std::vector<BestSplit> best(frontier.size());
    const std::span<const std::uint32_t> fs = features.features();
    if (n_rows < kParallelRows || fs.size() < 2 || threads < 2) {
      for (const std::uint32_t f : fs) level.scan_feature(f, best);
    } else {
      // Features split into about one chunk per thread; each chunk keeps its own best per node,
      // and the parts merge in chunk order.
      const std::size_t chunk = std::max<std::size_t>(1, (fs.size() + threads - 1) / threads);
      auto parts = pool::map_chunks<std::vector<BestSplit>>(fs.size(), chunk, 0, [&](std::size_t b, std::size_t e) {
        std::vector<BestSplit> part(frontier.size());
        for (std::size_t k = b; k < e; ++k) level.scan_feature(fs[k], part);
        return part;
      });
      for (auto& part : parts) {
        for (std::size_t i = 0; i < best.size(); ++i) merge_best(best[i], std::move(part[i]));
      }
    }

    std::vector<std::uint32_t> next;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const std::uint32_t node = frontier[i];
      const BestSplit& b = best[i];
      // A split needs gain above 1e-6 and at least gamma, and both children need positive hessian
      // of at least min_child_weight; otherwise the node stays a leaf.
      if (!(b.gain > 1e-6 && b.gain >= config_.gamma)) continue;
      const double mcw = weights.min_child_weight;
      if (!(b.right.sum_hess >= mcw && b.left.sum_hess >= mcw && b.left.sum_hess > 0.0 && b.right.sum_hess > 0.0)) {
        continue;
      }
      NodeSplit split;
      if (const auto* v = std::get_if<SplitValue>(&b.condition)) {
        split = NodeSplit::numeric(b.feature, b.default_left, v->threshold);
      } else if (const auto* c = std::get_if<SplitCategories>(&b.condition)) {
        split = NodeSplit::categorical(b.feature, b.default_left, c->codes);
      } else {
        error::broken_invariant("an exact split without a threshold or category list");
      }
      // Children's bounds follow from the parent's bounds and the two weights under the split
      // feature's monotone constraint.
      const auto [left_bounds, right_bounds] =
          child_bounds(bounds[node], b.left_weight, b.right_weight, config_.monotone_of(b.feature), b.upper_left());
      const auto [l, r] =
          tree.expand(node, split, static_cast<float>(b.left_weight), static_cast<float>(b.left.sum_hess),
                      static_cast<float>(b.right_weight), static_cast<float>(b.right.sum_hess));
      tree.nodes[node].split_gain = static_cast<float>(b.gain);
      if (reuse_) {
        if (const auto* v = std::get_if<SplitValue>(&b.condition)) {
          reuse_->record_threshold(b.feature, v->threshold);
        } else {
          reuse_->record_categories(b.feature, std::get<SplitCategories>(b.condition).codes);
        }
      }
      // These vectors are read by node id, so each expansion appends the left child's entries and
      // then the right's.
      stats.push_back(b.left);
      stats.push_back(b.right);
      bounds.push_back(left_bounds);
      bounds.push_back(right_bounds);
      const std::optional<std::vector<std::uint32_t>> parent_path =
          paths[node] ? std::optional(paths[node]->first) : std::nullopt;
      // Both children share one path derived from the parent's path and the split feature.
      Path child = config_.next_allowed(parent_path, b.feature);
      paths.push_back(child);
      paths.push_back(std::move(child));
      next.push_back(l);
      next.push_back(r);
    }

    if (!next.empty()) {
      // Only rows whose node just split move on; rows in leaves stay, and a missing value reaches
      // goes_left as an empty optional.
      const auto route = [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          const std::int32_t n = row_node[r];
          if (n < 0) continue;
          const Node& nd = tree.nodes[static_cast<std::size_t>(n)];
          if (nd.is_leaf()) continue;
          const std::optional<float> x = matrix.get(r, nd.split_feature);
          row_node[r] = RegTree::goes_left(tree.categories, nd, x) ? nd.left : nd.right;
        }
      };
      if (n_rows < kParallelRows || threads < 2) {
        route(0, n_rows);
      } else {
        // Blocks hold at least kParallelRows rows, and each row is routed on its own.
        const std::size_t block = std::max<std::size_t>(kParallelRows, (n_rows + threads - 1) / threads);
        pool::for_chunks(n_rows, block, 0, route);
      }
    }
    frontier = std::move(next);
  }

  // Leaf values are written only now, from each node's final stats and bounds.
  finalize_leaf_values(tree.nodes, stats, bounds, weights);

  if (want_leaf_rows) {
    // Rows are grouped per leaf, leaves in order of their first row and rows ascending within
    // each.
    std::vector<std::uint32_t> entry_of(tree.nodes.size(), kNotOpen);
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      const std::int32_t n = row_node[r];
      if (n < 0) continue;
      std::uint32_t& e = entry_of[static_cast<std::size_t>(n)];
      if (e == kNotOpen) {
        e = static_cast<std::uint32_t>(out.leaf_rows.size());
        out.leaf_rows.push_back(LeafRows{{}, static_cast<std::uint32_t>(n)});
      }
      out.leaf_rows[e].rows.push_back(static_cast<std::uint32_t>(r));
    }
  }
  return out;
}

}  // namespace kelvara::tree::builder::exact
