// The exact greedy builder: sorted columns, whole trees against a brute-force
// grower that sums every candidate partition row by row, thread independence
// and the split rules at the edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "data/dmatrix.hpp"
#include "thread_fixtures.hpp"
#include "training/builder_settings.hpp"
#include "tree/builder/categorical.hpp"
#include "tree/builder/exact/builder.hpp"
#include "tree/builder/leaves.hpp"
#include "tree/builder/split.hpp"
#include "tree/constraints.hpp"

namespace kelvara::tree::builder::exact {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a dense DMatrix and, when kinds is given, sets per-column feature types; make_data passes
// 1 for its categorical columns. Each step's success is checked with EXPECT_TRUE.
data::DMatrix dense(std::vector<float> values, std::uint64_t rows, std::uint64_t cols,
                    std::vector<std::uint8_t> kinds = {}) {
  auto m = data::DMatrix::from_dense_vec(std::move(values), rows, cols);
  EXPECT_TRUE(m.has_value());
  if (kinds.empty()) return std::move(*m);
  auto typed = std::move(*m).with_feature_types(kinds);
  EXPECT_TRUE(typed.has_value());
  return std::move(*typed);
}

// The identity subset 0..n-1, used when every row trains.
std::vector<std::uint32_t> all_rows(std::uint64_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::uint32_t r = 0; r < n; ++r) rows[r] = r;
  return rows;
}

// The builder's result together with the reuse set it holds after growing, so tests can compare
// what the build recorded.
struct Grown {
  ExactTree out;
  std::optional<ReuseSet> reuse;
};

// Runs one exact build. The columns are sorted once and the sampler gets the given seed and the
// colsample fractions from p. The reuse set is moved into the builder and read back after
// build_inner.
Grown grow(const config::TrainingParams& p, const data::DMatrix& m, std::span<const GradPair> g,
           std::span<const std::uint32_t> subset, std::optional<ReuseSet> reuse = std::nullopt,
           std::uint64_t seed = 7) {
  const SortedColumns cols = SortedColumns::from_dmatrix(m);
  ColumnSampler sampler(static_cast<std::uint32_t>(m.n_cols()), std::nullopt, seed, p.colsample_bytree,
                        p.colsample_bylevel, p.colsample_bynode);
  ExactTreeBuilder builder(training::builder_settings(p), std::move(reuse));
  Grown gr{builder.build_inner(cols, m, g, subset, sampler, true), std::nullopt};
  gr.reuse = builder.reuse();
  return gr;
}

// ---------------------------------------------------------------------------
// Brute-force grower: the same split order and rules, every candidate's sums
// taken row by row over the node's rows.

struct Oracle {
  // The reference grower uses the builder's settings and keeps its own copy of the reuse set,
  // which it updates as it splits.
  const config::TrainingParams& p;
  const data::DMatrix& m;
  std::span<const GradPair> g;
  BuilderSettings cfg = training::builder_settings(p);
  std::optional<ReuseSet> reuse;

  // Sums the gradient pairs of the rows that pass pred, in row order.
  GradStats sum_if(const std::vector<std::uint32_t>& rows, auto pred) const {
    GradStats s;
    for (auto r : rows)
      if (pred(r)) s.add(g[r]);
    return s;
  }
  bool categorical(std::uint32_t f) const { return m.is_categorical(f); }

  // Scores one candidate and keeps it if it is better. The reuse penalty for this feature and
  // threshold is subtracted from the gain, and an infinite result is dropped. A candidate replaces
  // the best only with a strictly larger gain, or an equal gain on a smaller feature index, so
  // within one feature the first candidate offered wins ties.
  void offer_value(BestSplit& b, const SplitScorer& sc, std::uint32_t f, const GradStats& l, const GradStats& r,
                   float t, bool dl) const {
    const SplitScore s = sc.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
    if (!s.valid) return;
    float gain = s.gain;
    if (reuse) gain -= reuse->threshold_split_penalty(f, t);
    if (std::isinf(gain)) return;
    const float cur = static_cast<float>(b.gain);
    if (!(gain > cur || (gain == cur && f < b.feature))) return;
    b = BestSplit{SplitValue{t}, gain, l, r, s.left_weight, s.right_weight, f, dl, 0};
  }

  void numeric(BestSplit& b, const SplitScorer& sc, std::uint32_t f, const std::vector<std::uint32_t>& rows,
               const GradStats& total) const {
    const double mcw = cfg.weights.min_child_weight;
    // The ascending-pass decision looks at the whole column, not only the node's rows. That pass
    // runs only when the matrix has a missing cell in this feature and at least two distinct
    // present values.
    std::vector<float> col;
    for (std::uint64_t r = 0; r < m.n_rows(); ++r)
      if (auto x = m.get(r, f)) col.push_back(*x);
    const bool ascending =
        col.size() < m.n_rows() && !col.empty() && *std::ranges::min_element(col) != *std::ranges::max_element(col);
    std::vector<float> u;
    for (auto r : rows)
      if (auto x = m.get(r, f)) u.push_back(*x);
    std::ranges::sort(u);
    // The present values of the node's rows are sorted and deduplicated with ==, so -0 and +0
    // merge into one candidate.
    u.erase(std::unique(u.begin(), u.end(), [](float a, float c) { return a == c; }), u.end());
    auto below = [&](float t) {
      return [&, t](std::uint32_t r) {
        auto x = m.get(r, f);
        return x && *x <= t;
      };
    };
    auto above = [&](float t) {
      return [&, t](std::uint32_t r) {
        auto x = m.get(r, f);
        return x && *x >= t;
      };
    };
    auto present = [&](std::uint32_t r) { return m.get(r, f).has_value(); };
    // The midpoint is computed in double. When it rounds back to lo, as it does for 1.0 and the
    // next float up, hi becomes the threshold instead; it still separates the two values because
    // lo < hi.
    auto mid = [](float lo, float hi) {
      float t = static_cast<float>((double(lo) + double(hi)) * 0.5);
      return t == lo ? hi : t;
    };
    // Both sides must reach min_child_weight. For value cuts, the present side a must also have
    // non-zero hessian; the present-against-missing cut skips that check.
    auto fits = [&](const GradStats& a, const GradStats& o, bool nonzero) {
      return (!nonzero || a.sum_hess != 0.0) && mcw <= a.sum_hess && mcw <= o.sum_hess;
    };
    // Ascending pass: rows at or below each value go left, and missing rows go right with the
    // rest, so default_left is false.
    if (ascending) {
      for (std::size_t j = 0; j + 1 < u.size(); ++j) {
        const GradStats a = sum_if(rows, below(u[j]));
        if (fits(a, total - a, true)) offer_value(b, sc, f, a, total - a, mid(u[j], u[j + 1]), false);
      }
      // The last ascending candidate sends every present row left and missing rows right, at a
      // threshold above the largest value by |lv| + 1e-6.
      const GradStats a = sum_if(rows, present);
      const float lv = u.empty() ? 0.0f : u.back();
      if (fits(a, total - a, false)) offer_value(b, sc, f, a, total - a, lv + (std::fabs(lv) + 1e-6f), false);
    }
    // Descending pass, from the largest value down: rows at or above u[j] go right, and the left
    // side is total minus them, which includes the missing rows. It runs after the ascending pass,
    // so on equal gain the ascending candidate stays.
    for (std::size_t j = u.size(); j-- > 1;) {
      const GradStats a = sum_if(rows, above(u[j]));
      if (fits(a, total - a, true)) offer_value(b, sc, f, total - a, a, mid(u[j - 1], u[j]), true);
    }
    // Sends every present row right and missing rows left, at a threshold below the smallest
    // value. For the constant column {3, 3, NaN, NaN} this is the only candidate, at 3 - (3 +
    // 1e-6).
    const GradStats a = sum_if(rows, present);
    const float lv = u.empty() ? 0.0f : u.front();
    if (fits(a, total - a, false)) offer_value(b, sc, f, total - a, a, lv - (std::fabs(lv) + 1e-6f), true);
  }

  void cats(BestSplit& b, const SplitScorer& sc, std::uint32_t f, const std::vector<std::uint32_t>& rows,
            const GradStats& total) const {
    // Codes come from every present cell of the column, so a code absent from this node still gets
    // an entry with empty sums. The entries then go to the builder's own sweep_categorical.
    std::vector<std::uint32_t> codes;
    for (std::uint64_t r = 0; r < m.n_rows(); ++r)
      if (auto x = m.get(r, f)) codes.push_back(tree::category_code(*x));
    std::ranges::sort(codes);
    codes.erase(std::ranges::unique(codes).begin(), codes.end());
    std::vector<CategoryEntry> entries;
    for (auto c : codes) {
      entries.push_back({c, sum_if(rows, [&](std::uint32_t r) {
                           auto x = m.get(r, f);
                           return x && tree::category_code(*x) == c;
                         })});
    }
    sweep_categorical(b, entries, sc, f, reuse ? &*reuse : nullptr, total);
  }

  RegTree grow(const std::vector<std::uint32_t>& subset) {
    // An open node awaiting a split. It holds its RegTree id, its rows and its output bounds.
    // Under interaction constraints it also holds a pair whose second list is the features it may
    // split on, kept sorted for binary_search.
    struct Open {
      std::uint32_t node;
      std::vector<std::uint32_t> rows;
      Bounds bounds;
      std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> path;
    };
    // The root takes the subset's sums. stats and bounds are indexed by RegTree node id.
    const GradStats root = sum_if(subset, [](std::uint32_t) { return true; });
    RegTree t = RegTree::single_leaf(0.0f, static_cast<float>(root.sum_hess));
    std::vector<GradStats> stats{root};
    std::vector<Bounds> bounds{Bounds{}};
    std::vector<Open> level{{0, subset, Bounds{}, std::nullopt}};
    // Grows one level at a time. max_depth 0 means no limit, and growth stops once no node of a
    // level splits.
    for (std::uint64_t d = 0; !level.empty() && !(p.max_depth != 0 && d == p.max_depth); ++d) {
      std::vector<BestSplit> best(level.size());
      for (std::size_t i = 0; i < level.size(); ++i) {
        const GradStats& s = stats[level[i].node];
        // A node with zero hessian gets a parent score of 0 instead of node_score.
        const float score = s.sum_hess > 0 ? node_score(cfg.weights, s, level[i].bounds) : 0.0f;
        // Every feature is tried in index order, with no column sampling.
        for (std::uint32_t f = 0; f < m.n_cols(); ++f) {
          if (level[i].path && !std::ranges::binary_search(level[i].path->second, f)) continue;
          const SplitScorer sc{&cfg.weights, level[i].bounds, score, cfg.monotone_of(f)};
          if (categorical(f)) {
            cats(best[i], sc, f, level[i].rows, s);
          } else {
            numeric(best[i], sc, f, level[i].rows, s);
          }
        }
      }
      std::vector<Open> next;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const BestSplit& b = best[i];
        const double mcw = cfg.weights.min_child_weight;
        // A split is kept only if its gain is above 1e-6 and at least gamma, and each child has at
        // least min_child_weight and more than zero hessian. A gain equal to gamma still splits.
        if (!(b.gain > 1e-6 && b.gain >= p.gamma && b.left.sum_hess >= mcw && b.right.sum_hess >= mcw &&
              b.left.sum_hess > 0 && b.right.sum_hess > 0)) {
          continue;
        }
        const Open& o = level[i];
        NodeSplit split;
        if (auto* v = std::get_if<SplitValue>(&b.condition)) {
          split = NodeSplit::numeric(b.feature, b.default_left, v->threshold);
          // These records go into the oracle's own reuse copy, which the test compares with the
          // builder's at the end.
          if (reuse) reuse->record_threshold(b.feature, v->threshold);
        } else {
          const auto& c = std::get<SplitCategories>(b.condition).codes;
          split = NodeSplit::categorical(b.feature, b.default_left, c);
          if (reuse) reuse->record_categories(b.feature, c);
        }
        auto [lb, rb] =
            child_bounds(o.bounds, b.left_weight, b.right_weight, cfg.monotone_of(b.feature), b.upper_left());
        auto [l, r] = t.expand(o.node, split, float(b.left_weight), float(b.left.sum_hess), float(b.right_weight),
                               float(b.right.sum_hess));
        t.nodes[o.node].split_gain = static_cast<float>(b.gain);
        // Pushed left then right so they match the ids expand gives the children, because stats
        // and bounds are looked up by node id.
        stats.push_back(b.left);
        stats.push_back(b.right);
        bounds.push_back(lb);
        bounds.push_back(rb);
        // Both children inherit the interaction path that remains allowed after using b.feature.
        auto path = cfg.next_allowed(o.path ? std::optional(o.path->first) : std::nullopt, b.feature);
        Open lo{l, {}, lb, path}, ro{r, {}, rb, path};
        // Rows are routed with RegTree::goes_left on the new split, the same rule walk and
        // prediction use for missing values and categories.
        for (auto row : o.rows) {
          (RegTree::goes_left(t.categories, t.nodes[o.node], m.get(row, b.feature)) ? lo : ro).rows.push_back(row);
        }
        next.push_back(std::move(lo));
        next.push_back(std::move(ro));
      }
      level = std::move(next);
    }
    // Leaf values are set from the stored stats and bounds only after growth ends.
    finalize_leaf_values(t.nodes, stats, bounds, cfg.weights);
    return t;
  }
};

// Floats are compared by their bits, so -0 against 0, or NaNs with different bits, count as
// different.
void expect_same_tree(const RegTree& a, const RegTree& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  EXPECT_EQ(a.categories, b.categories);
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const Node &x = a.nodes[i], &y = b.nodes[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(x.left, y.left);
    EXPECT_EQ(x.right, y.right);
    EXPECT_EQ(x.split_feature, y.split_feature);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.split_cond), std::bit_cast<std::uint32_t>(y.split_cond));
    EXPECT_EQ(x.default_left, y.default_left);
    EXPECT_EQ(x.is_categorical, y.is_categorical);
    EXPECT_EQ(x.cat_begin, y.cat_begin);
    EXPECT_EQ(x.cat_end, y.cat_end);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.leaf_value), std::bit_cast<std::uint32_t>(y.leaf_value));
    EXPECT_EQ(x.sum_hess, y.sum_hess);
    EXPECT_EQ(x.split_gain, y.split_gain);
  }
}

// Rows with gradients on a 1/16 grid and hessians on a 1/8 grid, so every sum
// is exact whatever the order. Features: 0 numeric with missing cells and
// repeated values, 1 numeric without missing, 2 categorical (7 codes, some
// missing), 3 categorical (3 codes), 4 constant with missing cells.
struct Data {
  data::DMatrix m;
  std::vector<GradPair> g;
};

// Each gradient is an integer in -24..24 plus the rounded signal times 16, all divided by 16; each
// hessian is 1..8 divided by 8. The signal rewards splits on the sign of feature 0, missing
// feature 0, feature 1 above 6, and codes 2 and 5 of feature 2.
Data make_data(std::uint64_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> small(0, 11), code7(0, 6), code3(0, 2), gi(-24, 24), hi(1, 8);
  std::uniform_real_distribution<double> unit;
  std::vector<float> v(n * 5);
  std::vector<GradPair> g(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    float* x = &v[r * 5];
    x[0] = unit(gen) < 0.15 ? kNaN : 0.5f * static_cast<float>(small(gen)) - 2.0f;
    x[1] = static_cast<float>(unit(gen) * 10.0);
    x[2] = unit(gen) < 0.1 ? kNaN : static_cast<float>(code7(gen));
    x[3] = static_cast<float>(code3(gen));
    x[4] = unit(gen) < 0.2 ? kNaN : 3.0f;
    const double signal = (x[0] > 0.0f ? 1.0 : -1.0) + (x[2] == 2.0f || x[2] == 5.0f ? 1.5 : 0.0) +
                          (std::isnan(x[0]) ? 1.0 : 0.0) + (x[1] > 6.0f ? -1.0 : 0.0);
    g[r] = GradPair{static_cast<float>((gi(gen) + std::lround(signal * 16)) / 16.0), static_cast<float>(hi(gen) / 8.0)};
  }
  // Types {0, 0, 1, 1, 0} mark columns 2 and 3 as categorical.
  return {dense(std::move(v), n, 5, {0, 0, 1, 1, 0}), std::move(g)};
}

TEST(ExactSortedColumns, ValueOrderWithRowTiesAndNoMissingCells) {
  // Column 0 has ties (including -0 and +0, which compare equal) and missing
  // cells; column 1 is long enough for the radix path and full of repeats.
  const std::uint64_t n = 40000;  // above the parallel-sort threshold
  std::vector<float> v(n * 2);
  std::mt19937 gen(3);
  for (std::uint64_t r = 0; r < n; ++r) {
    const int k = static_cast<int>(gen() % 7);
    // Column 0 takes NaN, -0, +0, -1.5, -0.5 or 0.5. Column 1 takes multiples of 0.25 from -6.25
    // to 6.
    v[r * 2] = k == 0 ? kNaN : k == 1 ? -0.0f : k == 2 ? 0.0f : static_cast<float>(k % 3) - 1.5f;
    v[r * 2 + 1] = static_cast<float>(static_cast<int>(gen() % 50) - 25) * 0.25f;
  }
  const auto m = dense(v, n, 2);
  for (std::size_t threads : {1, 8}) {
    // Built under 1 and under 8 threads, and both results must match the same reference.
    const SortedColumns c = pool::testing::on_threads(threads, [&] { return SortedColumns::from_dmatrix(m); });
    EXPECT_EQ(c.n_rows, n);
    ASSERT_EQ(c.offsets.size(), 3u);
    for (std::size_t f = 0; f < 2; ++f) {
      // Expected order: present values ascending, ties in row order, missing cells dropped. -0 and
      // +0 compare equal and so keep row order, and the bit comparison below checks that each
      // keeps its own sign.
      std::vector<std::pair<float, std::uint32_t>> want;
      for (std::uint32_t r = 0; r < n; ++r)
        if (!std::isnan(v[r * 2 + f])) want.push_back({v[r * 2 + f], r});
      std::ranges::stable_sort(want, [](auto& a, auto& b) { return a.first < b.first; });
      ASSERT_EQ(c.offsets[f + 1] - c.offsets[f], want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        const std::size_t pos = c.offsets[f] + k;
        ASSERT_EQ(c.rows[pos], want[k].second) << f << " " << k;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(c.values[pos]), std::bit_cast<std::uint32_t>(want[k].first));
      }
    }
  }
}

// One parameter set for the brute-force comparison; the two penalties feed ReuseSet::from_params.
struct TreeCase {
  const char* name;
  std::uint64_t max_depth = 3;
  double min_child_weight = 1.0;
  double gamma = 0.0;
  double lambda = 1.0;
  double alpha = 0.0;
  std::optional<double> max_delta_step = {};
  std::vector<config::Monotone> monotone = {};
  std::vector<std::vector<std::uint32_t>> interactions = {};
  bool half_subset = false;
  double feature_penalty = 0.0, threshold_penalty = 0.0;
};

TEST(ExactTreeBuilder, MatchesBruteForceGrower) {
  using config::Monotone;
  const std::vector<TreeCase> cases = {
      {.name = "plain"},
      {.name = "unlimited depth", .max_depth = 0},
      {.name = "heavy children", .max_depth = 4, .min_child_weight = 6.0},
      {.name = "gamma", .max_depth = 4, .gamma = 2.0},
      {.name = "l1 and clip", .lambda = 0.5, .alpha = 0.75, .max_delta_step = 0.3},
      {.name = "no lambda", .min_child_weight = 0.0, .lambda = 0.0},
      {.name = "monotone", .monotone = {Monotone::Increasing, Monotone::Decreasing}},
      {.name = "interactions", .max_depth = 4, .interactions = {{0, 2}, {1, 3, 4}}},
      {.name = "row subset", .half_subset = true},
      {.name = "reuse penalties", .max_depth = 4, .feature_penalty = 3.0, .threshold_penalty = 0.5},
  };
  const Data d = make_data(240, 11);
  bool saw_categorical = false, saw_missing_right = false, saw_sorted_sweep = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::TrainingParams p;
    p.max_depth = c.max_depth;
    p.min_child_weight = c.min_child_weight;
    p.gamma = c.gamma;
    p.lambda = c.lambda;
    p.alpha = c.alpha;
    if (c.max_delta_step) p.max_delta_step = config::MaxDeltaStep::bounded(*c.max_delta_step);
    p.monotone_constraints = c.monotone;
    p.interaction_constraints = c.interactions;
    std::vector<std::uint32_t> subset;
    // With half_subset, only the odd rows train.
    for (std::uint32_t r = 0; r < d.m.n_rows(); ++r)
      if (!c.half_subset || r % 2 == 1) subset.push_back(r);
    // An earlier tree used feature 1 at one of its thresholds.
    RegTree earlier = RegTree::single_leaf(0, 1);
    earlier.expand(0, NodeSplit::numeric(1, true, 6.0f), 0, 1, 0, 1);
    // The oracle and the builder each get their own copy of run and record into it separately; the
    // copies are compared after growing.
    const auto run = ReuseSet::from_params(5, std::span(&earlier, 1), c.feature_penalty, c.threshold_penalty);

    Oracle oracle{p, d.m, d.g, training::builder_settings(p), run};
    const RegTree want = oracle.grow(subset);
    const Grown got = grow(p, d.m, d.g, subset, run);
    // The reference must split at least once, or the tree comparison would cover only a root leaf.
    EXPECT_GT(want.nodes.size(), 1u);
    expect_same_tree(got.out.tree, want);
    // Coverage flags: across all cases, some split must be categorical, some must be on the 7-code
    // feature 2, and some must be numeric with missing values sent right.
    for (const Node& nd : got.out.tree.nodes) {
      if (nd.is_leaf()) continue;
      saw_categorical |= nd.is_categorical;
      saw_sorted_sweep |= nd.is_categorical && nd.split_feature == 2;
      saw_missing_right |= !nd.is_categorical && !nd.default_left;
    }
    if (run) {
      ASSERT_TRUE(got.reuse);
      EXPECT_EQ(got.reuse->used_features(), oracle.reuse->used_features());
      EXPECT_EQ(got.reuse->thresholds(), oracle.reuse->thresholds());
      EXPECT_EQ(got.reuse->category_sets(), oracle.reuse->category_sets());
    }
    // Depth 3 allows at most 2^3 = 8 leaves.
    if (c.max_depth == 3) {
      std::size_t leaves = 0;
      for (const Node& nd : got.out.tree.nodes) leaves += nd.is_leaf();
      EXPECT_LE(leaves, 8u);
    }
    // Leaf rows: every subset row exactly once, entries by smallest row.
    std::vector<std::uint32_t> seen;
    std::uint32_t prev_first = 0;
    // Leaf entries must be non-empty and sorted, ordered by their smallest row, and each row must
    // walk to its entry's leaf.
    for (std::size_t e = 0; e < got.out.leaf_rows.size(); ++e) {
      const LeafRows& lr = got.out.leaf_rows[e];
      EXPECT_TRUE(got.out.tree.nodes[lr.node].is_leaf());
      ASSERT_FALSE(lr.rows.empty());
      EXPECT_TRUE(std::ranges::is_sorted(lr.rows));
      if (e > 0) {
        EXPECT_GT(lr.rows.front(), prev_first);
      }
      prev_first = lr.rows.front();
      for (auto r : lr.rows) {
        EXPECT_EQ(got.out.tree.walk([&](std::uint32_t f) { return d.m.get(r, f); }), lr.node);
        seen.push_back(r);
      }
    }
    std::ranges::sort(seen);
    // Sorted together, the rows must equal the subset, so every subset row lands in exactly one
    // leaf.
    EXPECT_EQ(seen, subset);
  }
  EXPECT_TRUE(saw_categorical && saw_sorted_sweep && saw_missing_right);
}

TEST(ExactTreeBuilder, SameTreeAtOneAndEightThreads) {
  // Above the row threshold, so features are scanned in chunks and rows routed
  // in blocks; one thread takes the serial paths.
  const Data d = make_data(9000, 5);
  // Node sampling uses grow's default seed 7 and must pick the same features whatever the thread
  // count.
  config::TrainingParams p;
  p.max_depth = 5;
  p.colsample_bynode = 0.8;
  const auto subset = all_rows(d.m.n_rows());
  const Grown one = pool::testing::on_threads(1, [&] { return grow(p, d.m, d.g, subset); });
  const Grown eight = pool::testing::on_threads(8, [&] { return grow(p, d.m, d.g, subset); });
  EXPECT_GT(one.out.tree.nodes.size(), 15u);
  expect_same_tree(one.out.tree, eight.out.tree);
  ASSERT_EQ(one.out.leaf_rows.size(), eight.out.leaf_rows.size());
  for (std::size_t e = 0; e < one.out.leaf_rows.size(); ++e) {
    EXPECT_EQ(one.out.leaf_rows[e].node, eight.out.leaf_rows[e].node);
    EXPECT_EQ(one.out.leaf_rows[e].rows, eight.out.leaf_rows[e].rows);
  }
}

// One numeric feature; returns the root of a depth-1 tree.
Node root_split(std::vector<float> x, std::vector<GradPair> g, double gamma = 0.0, double mcw = 0.0) {
  // max_depth 1 limits the tree to the root split. gamma and mcw default to 0 here.
  config::TrainingParams p;
  p.max_depth = 1;
  p.gamma = gamma;
  p.min_child_weight = mcw;
  const std::uint64_t n = x.size();
  const auto m = dense(std::move(x), n, 1);
  return grow(p, m, g, all_rows(n)).out.tree.nodes[0];
}

TEST(ExactTreeBuilder, ThresholdsLieBetweenDistinctValues) {
  const std::vector<float> x = {1, 1, 2, 5};
  // Gradients -1, -1, 1, 1 separate the two 1s from 2 and 5, so the cut lies midway between 1 and
  // 2.
  Node n = root_split(x, {{-1, 1}, {-1, 1}, {1, 1}, {1, 1}});
  EXPECT_EQ(n.split_cond, 1.5f);
  EXPECT_TRUE(n.default_left);  // no missing cells: one descending pass
  // Now only the row at 5 differs, so the cut moves midway between 2 and 5.
  n = root_split(x, {{-1, 1}, {-1, 1}, {-1, 1}, {3, 1}});
  EXPECT_EQ(n.split_cond, 3.5f);

  // Adjacent floats: nothing between them, so the upper one is the threshold,
  // with and without missing cells.
  const float a = 1.0f, b = std::nextafter(1.0f, 2.0f);
  for (bool missing : {false, true}) {
    std::vector<float> v = {a, a, b, b};
    std::vector<GradPair> g = {{-1, 1}, {-1, 1}, {1, 1}, {1, 1}};
    if (missing) {
      v.push_back(kNaN);
      g.push_back({-1, 1});
    }
    n = root_split(v, g);
    EXPECT_EQ(n.split_cond, b) << missing;
    EXPECT_TRUE(n.default_left) << missing;  // descending pass only, or the missing row sides with a
  }
}

TEST(ExactTreeBuilder, MissingDirectionTiesAndConstantColumns) {
  // Missing rows carrying nothing make both directions equal: the ascending
  // pass (missing right) is kept.
  Node n = root_split({1, 2, 3, 4, kNaN}, {{-1, 1}, {-1, 1}, {1, 1}, {1, 1}, {0, 0}});
  EXPECT_EQ(n.split_cond, 2.5f);
  EXPECT_FALSE(n.default_left);

  // A constant column with missing cells splits present against missing, the
  // threshold below the constant and missing left.
  n = root_split({3, 3, kNaN, kNaN}, {{-1, 1}, {-1, 1}, {1, 1}, {1, 1}});
  ASSERT_FALSE(n.is_leaf());
  EXPECT_EQ(n.split_cond, 3.0f - (3.0f + 1e-6f));
  EXPECT_TRUE(n.default_left);

  // Without missing cells a constant column never splits.
  n = root_split({3, 3, 3, 3}, {{-1, 1}, {-1, 1}, {1, 1}, {1, 1}});
  EXPECT_TRUE(n.is_leaf());
}

TEST(ExactTreeBuilder, RootStaysALeafBelowGammaOrChildWeight) {
  const std::vector<float> x = {1, 2, 3, 4};
  const std::vector<GradPair> g = {{-1, 1}, {-1, 1}, {1, 1}, {2, 1}};
  // Over the four rows, G = 1 and H = 4.
  const Node split = root_split(x, g);
  ASSERT_FALSE(split.is_leaf());
  const double gain = split.split_gain;
  ASSERT_GT(gain, 1e-6);
  // A gain equal to gamma splits; just above it does not.
  EXPECT_FALSE(root_split(x, g, gain).is_leaf());
  const Node leaf = root_split(x, g, std::nextafter(gain, 1e9));
  EXPECT_TRUE(leaf.is_leaf());
  // The leaf value is -G / (H + lambda) with lambda 1, so -1 / (4 + 1) = -0.2.
  EXPECT_EQ(leaf.leaf_value, static_cast<float>(-1.0 / (4.0 + 1.0)));
  EXPECT_EQ(leaf.sum_hess, 4.0f);
  // Every split leaves a side below min_child_weight.
  EXPECT_TRUE(root_split(x, g, 0.0, 2.5).is_leaf());
  // All gradients equal-signed and balanced: no positive gain at all.
  EXPECT_TRUE(root_split(x, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}).is_leaf());
}

TEST(ExactTreeBuilder, RowsOutsideTheSubsetAreIgnored) {
  // Rows 4..7 carry huge gradients; outside the subset they must not count.
  const std::vector<float> x = {1, 2, 3, 4, 1, 2, 3, 4};
  // The subset rows alone have gradients -1, -1, 1, 1, so the best cut lies between 2 and 3.
  const std::vector<GradPair> g = {{-1, 1}, {-1, 1}, {1, 1}, {1, 1}, {50, 1}, {-50, 1}, {50, 1}, {-50, 1}};
  const auto m = dense(x, 8, 1);
  config::TrainingParams p;
  const std::vector<std::uint32_t> subset = {0, 1, 2, 3};
  const Grown gr = grow(p, m, g, subset);
  // A root hessian of 4 shows that only the four subset rows were counted.
  EXPECT_EQ(gr.out.tree.nodes[0].sum_hess, 4.0f);
  EXPECT_EQ(gr.out.tree.nodes[0].split_cond, 2.5f);
  ASSERT_EQ(gr.out.leaf_rows.size(), 2u);
  EXPECT_EQ(gr.out.leaf_rows[0].rows, (tree::RowIds{0, 1}));
  EXPECT_EQ(gr.out.leaf_rows[1].rows, (tree::RowIds{2, 3}));
}

TEST(ExactTreeBuilder, NodeSamplingDrawsOneSetPerLevel) {
  const Data d = make_data(400, 2);
  config::TrainingParams p;
  p.max_depth = 4;
  p.colsample_bynode = 0.4;  // 2 of 5 features
  // Seed 99 with colsample_bynode 0.4 over 5 features.
  const Grown gr = grow(p, d.m, d.g, all_rows(d.m.n_rows()), std::nullopt, 99);
  // A sampler with the same seed and fractions repeats the draws, so sample(level) gives the set
  // the builder used at that depth.
  ColumnSampler twin(5, std::nullopt, 99, 1.0, 1.0, 0.4);
  std::vector<std::uint32_t> depth(gr.out.tree.nodes.size(), 0);
  std::vector<std::vector<std::uint32_t>> sets;
  for (std::size_t i = 0; i < gr.out.tree.nodes.size(); ++i) {
    const Node& nd = gr.out.tree.nodes[i];
    if (nd.is_leaf()) continue;
    // Children sit one level below their parent. expand gives children higher ids than their
    // parent, so depth[i] is already set when node i is visited.
    depth[nd.left] = depth[nd.right] = depth[i] + 1;
    while (sets.size() <= depth[i]) {
      const FeatureSet s = twin.sample(static_cast<std::uint32_t>(sets.size()));
      sets.emplace_back(s.begin(), s.end());
    }
    EXPECT_TRUE(std::ranges::binary_search(sets[depth[i]], nd.split_feature)) << i;
  }
  // At least two levels split, so more than the root's set is checked.
  EXPECT_GE(sets.size(), 2u);
}

}  // namespace
}  // namespace kelvara::tree::builder::exact
