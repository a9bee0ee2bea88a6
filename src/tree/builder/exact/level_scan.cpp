// Reference: Chen & Guestrin 2016 (XGBoost), Algorithm 1 (exact greedy) and Algorithm 3 (sparsity-aware).
// The scans of one level: the numeric passes (ascending with missing rows
// right, descending with missing rows left) and the categorical sweep.
#include "tree/builder/exact/level_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/invariant.hpp"
#include "tree/builder/categorical.hpp"

namespace kelvara::tree::builder::exact {

namespace {

constexpr float kMaxFinite = std::numeric_limits<float>::max();

// Midway between two adjacent distinct values; `hi` itself when no float lies
// between them, so that `lo` goes left and `hi` right.
float midpoint(float lo, float hi) {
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
  GradStats acc;
  GradStats total;
  float last_value = 0.0f;
  bool allowed = false;
};

// One numeric feature's passes over its sorted column for every open node.
class NumericScan {
 public:
  NumericScan(const LevelScan& level, std::uint32_t f) : level_(level), f_(f), states_(level.frontier.size()) {}

  void run(std::span<BestSplit> best) {
    const SortedColumns& columns = level_.columns;
    const std::size_t s = columns.offsets[f_], e = columns.offsets[f_ + 1];
    // Without missing cells the descending pass already sends missing left at
    // no cost; a constant column has no split between present values.
    if (e - s < columns.n_rows && e > s && columns.values[s] != columns.values[e - 1]) pass(best, false);
    pass(best, true);
  }

 private:
  // Candidates that cannot beat the node's best are skipped without scoring,
  // when nothing but lambda shapes the gain; the margin covers rounding.
  void refresh_bound(NodeScanState& x, const BestSplit& b, std::uint32_t f) const {
    if (!x.fast_bound || b.feature > f) {
      x.bound_active = false;
      return;
    }
    const double g = b.gain;
    const double h = x.total.sum_hess;
    x.bound_active = true;
    x.bound_lambda = x.lambda;
    x.bound = (x.parent_score + g) + (std::fabs(x.parent_score) + std::fabs(g)) * -0x1p-19 -
              ((h + 2.0 * x.lambda) * (1.0 + 0x1p-20) + 1.0) * 0x1p-144 * (1.0 + 0x1p-20);
  }

  // Fresh states for one pass; the bound starts from each node's best so far.
  void setup(std::span<const BestSplit> best) {
    const WeightParams& w = level_.weights;
    const bool plain = level_.reuse == nullptr && level_.config.monotone_of(f_) == 0 && w.alpha == 0.0 &&
                       w.max_delta_step == 0.0 && w.lambda + w.min_child_weight >= 0.001;
    for (std::size_t i = 0; i < level_.frontier.size(); ++i) {
      const std::uint32_t node = level_.frontier[i];
      NodeScanState& x = states_[i];
      x = NodeScanState{};
      x.total = level_.stats[node];
      x.allowed = level_.allowed(node, f_);
      x.lambda = w.lambda;
      x.parent_score = static_cast<double>(level_.scores[i]);
      const Bounds& b = level_.bounds[node];
      x.fast_bound = plain && std::isinf(b.lower) && b.lower < 0 && std::isinf(b.upper) && b.upper > 0 &&
                     std::isfinite(level_.scores[i]);
      refresh_bound(x, best[i], f_);
    }
  }

  // Scores one candidate; A is the side holding the rows already passed (left
  // in the ascending pass, right in the descending one).
  void evaluate(NodeScanState& x, BestSplit& b, std::size_t i, std::uint32_t f, const GradStats& a, const GradStats& o,
                float threshold, bool descending) const {
    if (x.bound_active) {
      const double la = x.bound_lambda + a.sum_hess;
      const double lo = x.bound_lambda + o.sum_hess;
      if (la > 0.0 && lo > 0.0 &&
          (a.sum_grad * a.sum_grad * lo + o.sum_grad * o.sum_grad * la) * (1.0 + 0x1p-19) < x.bound * la * lo) {
        return;
      }
    }
    const GradStats& left = descending ? o : a;
    const GradStats& right = descending ? a : o;
    const SplitScore s = level_.scorer(i, f).loss_chg(left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess);
    if (s.valid == 0) return;
    float gain = s.gain;
    if (level_.reuse != nullptr) gain -= level_.reuse->threshold_split_penalty(f, threshold);
    if (std::isinf(gain)) return;
    const float current = static_cast<float>(b.gain);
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

  // One direction: every candidate between two distinct present values, then
  // every node's present rows against its missing ones.
  void pass(std::span<BestSplit> best, bool descending) {
    setup(best);
    scan_present(best, descending);
    offer_missing(best, descending);
  }

  void scan_present(std::span<BestSplit> best, bool descending) {
    const SortedColumns& columns = level_.columns;
    const std::size_t s = columns.offsets[f_], e = columns.offsets[f_ + 1];
    const double mcw = level_.weights.min_child_weight;
    for (std::size_t k = 0; k < e - s; ++k) {
      const std::size_t p = descending ? e - 1 - k : s + k;
      const std::uint32_t r = columns.rows[p];
      const std::uint32_t i = level_.row_position[r];
      if (i == kNotOpen) continue;
      NodeScanState& x = states_[i];
      if (!x.allowed) continue;
      const float v = columns.values[p];
      if (x.acc.sum_hess != 0.0 && mcw <= x.acc.sum_hess && v != x.last_value) {
        const GradStats o = x.total - x.acc;
        if (mcw <= o.sum_hess) {
          const float t = descending ? midpoint(v, x.last_value) : midpoint(x.last_value, v);
          evaluate(x, best[i], i, f_, x.acc, o, t, descending);
        }
      }
      x.acc.add(level_.gpair[r]);
      x.last_value = v;
    }
  }

  void offer_missing(std::span<BestSplit> best, bool descending) {
    const double mcw = level_.weights.min_child_weight;
    for (std::size_t i = 0; i < level_.frontier.size(); ++i) {
      NodeScanState& x = states_[i];
      if (!x.allowed) continue;
      const GradStats o = x.total - x.acc;
      if (!(mcw <= x.acc.sum_hess && mcw <= o.sum_hess)) continue;
      const float lv = x.last_value;
      float t;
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
      evaluate(x, best[i], i, f_, x.acc, o, t, descending);
    }
  }

  const LevelScan& level_;
  std::uint32_t f_;
  std::vector<NodeScanState> states_;
};

// A categorical feature: its codes numbered densely, the column's positions
// grouped by open node (column order kept), then each node's category sweep.
void scan_categorical(const LevelScan& level, std::uint32_t f, std::span<BestSplit> best) {
  const std::size_t s = level.columns.offsets[f], e = level.columns.offsets[f + 1];
  const std::size_t n = e - s;
  std::vector<std::uint32_t> code(n);
  for (std::size_t k = 0; k < n; ++k) code[k] = tree::category_code(level.columns.values[s + k]);
  std::vector<std::uint32_t> distinct = code;
  std::ranges::sort(distinct);
  distinct.erase(std::ranges::unique(distinct).begin(), distinct.end());
  for (auto& c : code) c = static_cast<std::uint32_t>(std::ranges::lower_bound(distinct, c) - distinct.begin());

  // The column's positions grouped by open node, column order kept.
  const std::size_t open = level.frontier.size();
  std::vector<std::size_t> start(open + 1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = level.row_position[level.columns.rows[s + k]];
    if (i != kNotOpen) ++start[i + 1];
  }
  for (std::size_t i = 0; i < open; ++i) start[i + 1] += start[i];
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  std::vector<std::uint32_t> grouped(start[open]);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = level.row_position[level.columns.rows[s + k]];
    if (i != kNotOpen) grouped[fill[i]++] = static_cast<std::uint32_t>(k);
  }

  std::vector<CategoryEntry> entries(distinct.size());
  for (std::size_t i = 0; i < open; ++i) {
    const std::uint32_t node = level.frontier[i];
    if (!level.allowed(node, f)) continue;
    for (std::size_t c = 0; c < distinct.size(); ++c) entries[c] = CategoryEntry{distinct[c], GradStats{}};
    for (std::size_t q = start[i]; q < start[i + 1]; ++q) {
      const std::uint32_t k = grouped[q];
      entries[code[k]].stats.add(level.gpair[level.columns.rows[s + k]]);
    }
    sweep_categorical(best[i], entries, level.scorer(i, f), f, level.reuse, level.stats[node]);
  }
}

}  // namespace

bool LevelScan::categorical(std::uint32_t f) const { return f < kinds.size() && (kinds[f] & data::kCategorical) != 0; }

void LevelScan::scan_feature(std::uint32_t f, std::span<BestSplit> best) const {
  if (f >= columns.n_cols()) error::broken_invariant("a sampled feature outside the sorted columns");
  if (categorical(f)) {
    scan_categorical(*this, f, best);
  } else {
    NumericScan(*this, f).run(best);
  }
}

}  // namespace kelvara::tree::builder::exact
