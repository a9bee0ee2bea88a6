/*
 * Checks the histogram node split search `evaluate` against a brute-force oracle. The oracle
 * rebuilds every candidate split of every feature from raw bin sums, scores each one
 * independently, and picks the winner with the search's acceptance and tie rules. make_fixture
 * fills a random histogram whose gradients depend on two features, so real splits exist.
 * Oracle::plain covers the plain mode: forward and backward numeric scans, one-hot and key-ordered
 * prefix category sets, and reuse penalties. Oracle::scored covers path smoothing and extra trees,
 * and pick chooses the result. The tests compare oracle and search across option cases, thread
 * counts, sparse data and edge cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "thread_fixtures.hpp"
#include "tree/builder/candidate_scoring.hpp"
#include "tree/builder/categorical.hpp"
#include "tree/builder/histogram/search.hpp"
#include "tree/builder/split.hpp"

namespace kelvara::tree::builder::histogram {
namespace {

struct FeatureSpec {
  // Categorical features get cut values that serve as category codes; numeric ones get increasing
  // thresholds.
  bool categorical;
  // Number of bins (cut values) the feature gets in the fixture.
  std::uint32_t bins;
};

// A node's histogram accumulated from random rows, so that every feature's bins
// plus its missing rows add up to the node's sums.
struct Fixture {
  data::HistCuts cuts;
  // One GradStats per global bin, indexed through cuts.cut_ptrs.
  std::vector<GradStats> hist;
  // Totals over all rows, including those left out of a feature's bins as missing.
  GradStats sums;
  std::uint64_t n_rows = 0;
  // Set only when the missing fraction is exactly zero; passed on to evaluate.
  bool no_missing = false;
};

// Gradients depend on feature 0 and on feature `second` so that splits have
// something to find.
Fixture make_fixture(const std::vector<FeatureSpec>& specs, std::uint64_t rows, double missing, std::uint32_t seed,
                     std::size_t second = 1) {
  Fixture fx;
  // cut_ptrs starts at 0 and gains one running end per feature, so feature f's bins are
  // [cut_ptrs[f], cut_ptrs[f + 1]).
  fx.cuts.cut_ptrs = {0};
  for (const auto& s : specs) {
    for (std::uint32_t b = 0; b < s.bins; ++b) {
      // Category codes are 1, 4, 7, ... (3b + 1), so a code never equals its bin position past the
      // first. Numeric cuts are 0.25, 0.5, 0.75, ...
      fx.cuts.cut_values.push_back(s.categorical ? static_cast<float>(b * 3 + 1) : 0.25f * (b + 1));
    }
    fx.cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(fx.cuts.cut_values.size()));
    fx.cuts.feature_types.push_back(s.categorical ? 1 : 0);
  }
  fx.hist.assign(fx.cuts.cut_values.size(), GradStats{});
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  fx.no_missing = missing == 0.0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::vector<std::uint32_t> bin(specs.size());
    // Each row falls into one uniformly chosen bin per feature.
    for (std::size_t f = 0; f < specs.size(); ++f) bin[f] = static_cast<std::uint32_t>(unit(gen) * specs[f].bins);
    // Noise, plus -1.5 when feature 0's bin is a multiple of 3 and 0.7 otherwise. Then +1.0 when
    // `second`'s bin is in its lower half and -0.4 otherwise. For example, bin 3 of feature 0 with
    // bin 1 of 9 on `second` adds -1.5 + 1.0. An out-of-range `second` always adds -0.4.
    const float g = static_cast<float>(normal(gen) + (bin[0] % 3 == 0 ? -1.5 : 0.7) +
                                       (second < specs.size() && bin[second] * 2 < specs[second].bins ? 1.0 : -0.4));
    // Hessians lie in [0.2, 1.2), so every row's hessian is positive.
    const float h = static_cast<float>(0.2 + unit(gen));
    // Every row counts towards the node sums, even where it goes missing below. Bins plus missing
    // rows therefore add up to sums.
    fx.sums += GradStats{g, h};
    for (std::size_t f = 0; f < specs.size(); ++f) {
      // Missingness is drawn separately per feature, so a row can be present in one feature and
      // missing in another.
      if (unit(gen) < missing) continue;
      fx.hist[fx.cuts.cut_ptrs[f] + bin[f]] += GradStats{g, h};
    }
  }
  fx.n_rows = rows;
  return fx;
}

// One candidate split as the brute force sees it.
struct Cand {
  std::uint32_t feature;
  SplitCondition cond;
  GradStats l, r;  // as stored: the set's side left for categorical splits
  // Leaf weights in the same sides as l and r.
  double wl, wr;
  // Gain after any reuse penalty has been subtracted.
  double gain;
  bool default_left;
  // kUpperLeft for plain-mode category splits, 0 for every other candidate.
  std::uint8_t flags;
  bool lgbm_category;  // accepted by "beats the best by more than 1e-6"
};

// Sums the half-open bin range [b, e).
GradStats range_sum(std::span<const GradStats> bins, std::size_t b, std::size_t e) {
  GradStats s;
  for (std::size_t i = b; i < e; ++i) s += bins[i];
  return s;
}

// Holds the fixture, settings and node context by reference. plain or scored fills cands, then
// pick chooses among them.
struct Oracle {
  const Fixture& fx;
  const SearchSettings& st;
  const NodeContext& ctx;
  std::vector<Cand> cands;

  std::span<const GradStats> bins(std::uint32_t f) const {
    return std::span(fx.hist).subspan(fx.cuts.cut_ptrs[f], fx.cuts.n_bins(f));
  }
  // Pairs each bin's stats with the category code read from that bin's cut value.
  std::vector<CategoryEntry> entries(std::uint32_t f) const {
    std::vector<CategoryEntry> e;
    const auto b = bins(f);
    for (std::size_t i = 0; i < b.size(); ++i) e.push_back({category_code(fx.cuts.feature_cuts(f)[i]), b[i]});
    return e;
  }
  // A backward scan is needed only when missing data is possible and this feature's bins fall
  // short of the node sums. The comparison is exact, so any row missing from this feature triggers
  // it.
  bool backward(std::uint32_t f) const {
    const GradStats all = range_sum(bins(f), 0, bins(f).size());
    return !fx.no_missing && !(all == ctx.sums);
  }

  // Every numeric candidate with its sums summed from scratch, scored by `score`.
  template <class Score>
  void numeric(std::uint32_t f, Score&& score) {
    const auto b = bins(f);
    const std::size_t n = b.size();
    const std::uint32_t first = fx.cuts.cut_ptrs[f];
    for (std::size_t i = 0; i < n; ++i) {
      const GradStats l = range_sum(b, 0, i + 1);
      score(SplitCondition{SplitBin{first + static_cast<std::uint32_t>(i)}}, l, ctx.sums - l, false);
    }
    if (!backward(f)) return;
    for (std::size_t i = n; i-- > 0;) {
      GradStats r;
      for (std::size_t k = n; k-- > i;) r += b[k];
      const SplitCondition c =
          i == 0 ? SplitCondition{MissingOnly{}} : SplitCondition{SplitBin{first + static_cast<std::uint32_t>(i - 1)}};
      score(c, ctx.sums - r, r, true);
    }
  }

  void plain(std::span<const std::uint32_t> feats) {
    const WeightParams& p = st.config->weights;
    // A node with no hessian gets a parent score of 0 instead of calling node_score.
    const float parent = ctx.sums.sum_hess > 0.0 ? node_score(p, ctx.sums, ctx.bounds) : 0.0f;
    for (const std::uint32_t f : feats) {
      // A fresh scorer per feature, carrying that feature's monotone constraint.
      const SplitScorer sc{&p, ctx.bounds, parent, st.config->monotone_of(f)};
      // Called as (rest, set side). The penalty is taken before the set is sorted, and the
      // candidate is stored swapped, so that l, wl hold the category set's side. The set is sorted
      // so candidates compare in a single form.
      const auto cat = [&](const GradStats& L, const GradStats& R, bool dl, std::vector<std::uint32_t> set) {
        const SplitScore s = sc.loss_chg(L.sum_grad, L.sum_hess, R.sum_grad, R.sum_hess);
        if (!s.valid) return;
        float g = s.gain;
        if (st.reuse) g -= static_cast<float>(st.reuse->categorical_penalty(f, set));
        std::sort(set.begin(), set.end());
        cands.push_back({f, SplitCategories{set}, R, L, s.right_weight, s.left_weight, g, dl, kUpperLeft, false});
      };
      if (fx.cuts.categorical(f)) {
        const auto e = entries(f);
        const std::size_t n = e.size();
        // With fewer than 4 categories, each category forms its own set twice. The first time,
        // missing rows stay with the rest (default_left false). The second time, missing rows join
        // the category (default_left true).
        if (n < 4) {
          const GradStats missing = ctx.sums - range_sum(bins(f), 0, n);
          for (const auto& x : e) {
            cat(ctx.sums - x.stats, x.stats, false, {x.code});
            cat(ctx.sums - (x.stats + missing), x.stats + missing, true, {x.code});
          }
          continue;
        }
        // Insertion sort by key: stable by construction.
        std::vector<std::size_t> order;
        // The sort key is the category's clipped leaf weight, or 0 when its hessian is zero or
        // below min_child_weight. The insertion loop steps back only past strictly greater keys,
        // so equal keys keep bin order.
        const auto key = [&](std::size_t i) {
          const GradStats& s = e[i].stats;
          return s.sum_hess > 0.0 && s.sum_hess >= p.min_child_weight
                     ? static_cast<float>(clipped_weight(p, s.sum_grad, s.sum_hess))
                     : 0.0f;
        };
        for (std::size_t i = 0; i < n; ++i) {
          auto at = order.end();
          while (at != order.begin() && key(*(at - 1)) > key(i)) --at;
          order.insert(at, i);
        }
        // Prefix sizes are capped at 64 from each end. With 70 categories (feature 7), k only
        // reaches 63.
        const std::size_t m = std::min<std::size_t>(n, 64);
        const auto set_of = [&](std::size_t k) {
          std::vector<std::uint32_t> s;
          for (std::size_t i = 0; i < k; ++i) s.push_back(e[order[i]].code);
          return s;
        };
        for (std::size_t k = 1; k < m; ++k) {
          GradStats R;
          for (std::size_t i = 0; i < k; ++i) R += e[order[i]].stats;
          cat(ctx.sums - R, R, false, set_of(k));
        }
        // T holds the last j categories in key order. The set is the first n - j categories, and
        // missing rows ride with it. For n = 7 and j = 2, the set is the first five categories
        // plus the missing rows.
        for (std::size_t j = 1; j < m; ++j) {
          GradStats T;
          for (std::size_t i = 1; i <= j; ++i) T += e[order[n - i]].stats;
          cat(T, ctx.sums - T, true, set_of(n - j));
        }
        continue;
      }
      // A numeric feature with fewer than 2 bins has no threshold to test.
      if (fx.cuts.n_bins(f) < 2) continue;
      numeric(f, [&](const SplitCondition& c, const GradStats& l, const GradStats& r, bool dl) {
        const SplitScore s = sc.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
        if (!s.valid) return;
        float g = s.gain;
        // Thresholds at a bin pay that bin's penalty; a MissingOnly split pays the feature's
        // MissingOnly penalty.
        if (st.reuse) {
          const auto* b = std::get_if<SplitBin>(&c);
          g -= b ? st.reuse->bin_penalty(f, b->bin) : st.reuse->missing_only_penalty(f);
        }
        cands.push_back({f, c, l, r, s.left_weight, s.right_weight, g, dl, 0, false});
      });
    }
  }

  void scored(std::span<const std::uint32_t> feats) {
    const WeightParams& p = st.config->weights;
    // scoring holds either a Smoothed scorer or the plain parent score as a float; the categorical
    // branch below tests which.
    scoring::Candidate cand{&p, 0.0f, ctx.sums, ctx.bounds, 0, 0, false};
    if (st.path_smooth > 0.0) {
      cand.scoring = scoring::Smoothed::make(p, st.path_smooth, ctx.n_rows, ctx.weight, ctx.sums);
    } else {
      cand.scoring = scoring::plain_parent_score(p, ctx.sums, ctx.bounds);
    }
    cand.any_monotone = std::ranges::any_of(st.config->monotone, [](std::int8_t m) { return m != 0; });
    std::optional<rng::Rng> rng;
    // A generator is made only under extra trees, seeded from the settings' extra seed, the tree
    // seed and the node.
    if (st.split_mode == SplitMode::ExtraTrees) rng = extra_trees_rng(st.extra_seed, ctx.seed, ctx.node);
    for (const std::uint32_t f : feats) {
      if (fx.cuts.n_bins(f) < 2) continue;
      cand.feature = f;
      cand.monotone = st.config->monotone_of(f);
      // Offers the candidate to a fresh BestSplit with the lowest gain and an impossible feature.
      // The candidate counts as valid only if offer_numeric took it, i.e. feature became f.
      const auto score = [&](const SplitCondition& c, const GradStats& l, const GradStats& r, bool dl) {
        BestSplit b;
        b.gain = -std::numeric_limits<double>::max();
        b.feature = std::numeric_limits<std::uint32_t>::max();
        cand.offer_numeric(b, c, l, r, dl);
        if (b.feature == f) cands.push_back({f, c, l, r, b.left_weight, b.right_weight, b.gain, dl, 0, false});
      };
      if (fx.cuts.categorical(f)) {
        // Every prefix of the non-empty categories in key order (one random prefix under extra trees).
        std::vector<CategoryEntry> e;
        for (const auto& x : entries(f)) {
          if (x.stats.sum_hess > 0.0) e.push_back(x);
        }
        if (e.size() < 2) continue;
        std::stable_sort(e.begin(), e.end(), [&](const CategoryEntry& a, const CategoryEntry& b) {
          return a.stats.sum_grad / (a.stats.sum_hess + p.lambda) < b.stats.sum_grad / (b.stats.sum_hess + p.lambda);
        });
        std::size_t lo = 1, hi = e.size() - 1;
        // Under extra trees, one prefix length is drawn from [1, size - 1] instead of trying them
        // all.
        if (rng) lo = hi = 1 + rng->below(e.size() - 1);
        for (std::size_t k = lo; k <= hi; ++k) {
          GradStats L;
          for (std::size_t i = 0; i < k; ++i) L += e[i].stats;
          const GradStats R = ctx.sums - L;
          double gain, wl = 0, wr = 0;
          if (const auto* sm = std::get_if<scoring::Smoothed>(&cand.scoring)) {
            const auto s = sm->score(p, cand.monotone, L.sum_grad, L.sum_hess, R.sum_grad, R.sum_hess, ctx.bounds.lower,
                                     ctx.bounds.upper);
            if (!s.valid) continue;
            gain = s.gain;
            wl = s.left_weight;
            wr = s.right_weight;
          } else {
            // Unsmoothed path: both sides must reach min_child_weight. Each side's weight is the
            // soft-thresholded gradient over hessian + lambda, clipped to max_delta_step when that
            // is positive.
            if (L.sum_hess < p.min_child_weight || R.sum_hess < p.min_child_weight) continue;
            const auto side = [&](const GradStats& s, double& w) {
              const double t = soft_threshold(s.sum_grad, p.alpha);
              w = s.sum_hess <= 0 ? 0.0 : -t / (s.sum_hess + p.lambda);
              if (p.max_delta_step > 0) w = std::clamp(w, -p.max_delta_step, p.max_delta_step);
              // Without any monotone feature, the side score comes straight from t and the
              // hessian, and the reported weights are left at 0.
              if (!cand.any_monotone) {
                const double score = p.max_delta_step == 0 ? t * t / (s.sum_hess + p.lambda)
                                                           : -(w * (s.sum_hess + p.lambda) * w + w * 2.0 * t);
                w = 0.0;
                return s.sum_hess <= 0 ? 0.0 : score;
              }
              // With monotone features, the weight is clamped to the node bounds and scored at
              // that clamped value.
              w = std::clamp(w, ctx.bounds.lower, ctx.bounds.upper);
              return s.sum_hess <= 0 ? 0.0 : -(w * (s.sum_hess + p.lambda) * w + w * 2.0 * t);
            };
            const double sl = side(L, wl), sr = side(R, wr);
            // An increasing constraint rejects a left weight above the right; a decreasing one
            // rejects the reverse.
            if (cand.any_monotone && ((cand.monotone > 0 && wl > wr) || (cand.monotone < 0 && wl < wr))) continue;
            gain = sl + sr - static_cast<double>(std::get<float>(cand.scoring));
          }
          std::vector<std::uint32_t> set;
          for (std::size_t i = 0; i < k; ++i) set.push_back(e[i].code);
          // The set stays in key order rather than sorted, with default_left false, flags 0, and
          // the margin rule in pick.
          cands.push_back({f, SplitCategories{set}, L, R, wl, wr, gain, false, 0, true});
        }
        continue;
      }
      if (!rng) {
        numeric(f, score);
        continue;
      }
      // Extra-trees numeric: the threshold t is drawn from [first non-empty bin, last non-empty
      // bin). Both sides therefore hold a non-empty bin. The draw needs at least two non-empty
      // bins, so a feature without them uses no generator word.
      const auto b = bins(f);
      std::vector<std::size_t> nonempty;
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i].sum_hess > 0) nonempty.push_back(i);
      }
      if (nonempty.size() < 2) continue;
      const std::size_t t = nonempty.front() + rng->below(nonempty.back() - nonempty.front());
      const GradStats l = range_sum(b, 0, t + 1), r = range_sum(b, t + 1, b.size());
      const SplitCondition c = SplitBin{fx.cuts.cut_ptrs[f] + static_cast<std::uint32_t>(t)};
      score(c, l, ctx.sums - l, false);
      // The missing-left variant is scored only when this feature actually has missing rows.
      if (!fx.no_missing && !(l + r == ctx.sums)) score(c, ctx.sums - r, r, true);
    }
  }

  // The winner: the plain rule (greater as f32, or equal on a lower feature;
  // infinite gains ignored) or, for LightGBM categories, more than 1e-6 above.
  BestSplit pick() const {
    BestSplit best;
    for (const Cand& c : cands) {
      bool take;
      if (c.lgbm_category) {
        // A category candidate must beat the current best by more than 1e-6, and its gain must
        // stay finite as f32.
        take = c.gain > best.gain + 1e-6 && std::isfinite(static_cast<float>(c.gain));
      } else {
        const float g = static_cast<float>(c.gain), cur = static_cast<float>(best.gain);
        // Gains compare as f32; equal gains go to the lower feature index.
        take = !std::isinf(g) && (g > cur || (g == cur && c.feature < best.feature));
      }
      if (!take) continue;
      best = BestSplit{c.cond, c.gain, c.l, c.r, c.wl, c.wr, c.feature, c.default_left, c.flags};
    }
    return best;
  }
};

// Keeps the set's features that the allowed list contains, in the set's order; no list keeps them
// all.
std::vector<std::uint32_t> kept(const FeatureSet& set, const std::optional<std::vector<std::uint32_t>>& allowed) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t f : set) {
    if (!allowed || std::ranges::find(*allowed, f) != allowed->end()) out.push_back(f);
  }
  return out;
}

struct Case {
  std::string name;
  SplitMode mode = SplitMode::Plain;
  double path_smooth = 0.0;
  WeightParams weights{1.0, 0.0, 0.0, 1.0};
  std::vector<std::int8_t> monotone;
  Bounds bounds;
  double missing = 0.2;
  std::optional<std::vector<std::uint32_t>> allowed;
  std::vector<std::uint32_t> features;  // empty: all
  // Feature and threshold penalties, in the order ReuseSet::from_params takes them.
  std::pair<double, double> penalties{0.0, 0.0};
};

// Mixes single-bin numeric features (2, 5), a 3-category feature that takes the one-hot path, and
// a 70-category feature beyond the 64 prefix cap.
const std::vector<FeatureSpec> kMixed = {{false, 9}, {true, 3},  {false, 1}, {true, 7}, {false, 30},
                                         {true, 1},  {false, 2}, {true, 70}, {false, 5}};

TEST(NodeSplitSearch, MatchesBruteForceOverEveryCandidate) {
  std::vector<Case> cases = {
      {.name = "plain"},
      {.name = "no missing", .missing = 0.0},
      {.name = "L1 and delta clip", .weights = {0.5, 1.5, 0.4, 0.5}},
      {.name = "monotone bounded", .monotone = {1, 0, 0, 0, -1}, .bounds = {-0.6, 0.3}},
      {.name = "interaction list", .allowed = std::vector<std::uint32_t>{1, 4, 8}},
      {.name = "single allowed", .allowed = std::vector<std::uint32_t>{3}},
      {.name = "sampled columns", .features = {0, 3, 4, 7}},
      {.name = "reuse", .penalties = {0.8, 0.3}},
      {.name = "reuse threshold only", .weights = {1.0, 0.0, 0.0, 0.0}, .penalties = {0.0, 0.5}},
      {.name = "path smooth", .mode = SplitMode::PathSmooth, .path_smooth = 3.0},
      {.name = "path smooth monotone",
       .mode = SplitMode::PathSmooth,
       .path_smooth = 0.5,
       .monotone = {0, 0, 0, 1, 1},
       .bounds = {-1.0, 0.8}},
      {.name = "extra trees", .mode = SplitMode::ExtraTrees},
      {.name = "extra trees monotone",
       .mode = SplitMode::ExtraTrees,
       .weights = {1.0, 0.5, 0.3, 0.5},
       .monotone = {-1, 0, 0, 1}},
      {.name = "extra trees smoothed", .mode = SplitMode::ExtraTrees, .path_smooth = 2.0, .missing = 0.0},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
      // Rows vary with the seed, and the gradient's second feature is 4 on even seeds and 1 on odd
      // ones.
      const Fixture fx = make_fixture(kMixed, 120 + seed * 37, c.missing, seed, seed % 2 == 0 ? 4 : 1);
      BuilderSettings config;
      config.weights = c.weights;
      config.monotone = c.monotone;
      std::optional<HistReuse> reuse;
      // A reuse view is built only when a penalty is nonzero. Some conditions are recorded up
      // front so that both free and penalised candidates occur. Codes 4 and 1 are bins 1 and 0 of
      // categorical feature 3.
      if (c.penalties.first != 0.0 || c.penalties.second != 0.0) {
        const auto run = ReuseSet::from_params(kMixed.size(), {}, c.penalties.first, c.penalties.second);
        reuse.emplace(*run, fx.cuts);
        reuse->record_bin(0, 3);
        reuse->record_missing_only(4);
        reuse->record_categories(3, std::vector<std::uint32_t>{4, 1});
      }
      const SearchSettings st{c.mode, c.path_smooth, 77 + seed, &config, reuse ? &*reuse : nullptr};
      // Node 5 * seed, a parent weight of -0.1 * seed, and tree seed 1234; the last two feed path
      // smoothing and the extra-trees generator.
      const NodeContext ctx{fx.sums, c.bounds, seed * 5, fx.n_rows, -0.1 * seed, 1234};
      std::vector<std::uint32_t> all(kMixed.size());
      std::iota(all.begin(), all.end(), 0u);
      const FeatureSet features(c.features.empty() ? all : c.features);
      std::optional<std::span<const std::uint32_t>> allowed;
      if (c.allowed) allowed = std::span<const std::uint32_t>(*c.allowed);
      Oracle oracle{fx, st, ctx, {}};
      // The oracle sees only the features the allowed list keeps, while evaluate gets the full set
      // and the list itself.
      const auto feats = kept(features, c.allowed);
      if (c.mode == SplitMode::Plain) {
        oracle.plain(feats);
      } else {
        oracle.scored(feats);
      }
      const BestSplit want = oracle.pick();
      EXPECT_EQ(evaluate(st, fx.cuts, fx.no_missing, fx.hist, features, allowed, ctx), want);
      // Guards against a trivial pass: the plain case must find a split with positive gain.
      if (seed == 1 && c.name == "plain") EXPECT_GT(want.gain, 0.0);
    }
  }
}

// The brute force's pick over every feature of the fixture, and the node
// search's answer at each thread count checked against it.
BestSplit search_matches_oracle(const Fixture& fx, std::size_t n_features, const SearchSettings& st,
                                const NodeContext& ctx, std::initializer_list<std::size_t> thread_counts) {
  std::vector<std::uint32_t> all(n_features);
  std::iota(all.begin(), all.end(), 0u);
  const FeatureSet features(all);
  Oracle oracle{fx, st, ctx, {}};
  // Only the plain oracle is used, so callers must pass SplitMode::Plain settings.
  oracle.plain(all);
  const BestSplit want = oracle.pick();
  for (const std::size_t threads : thread_counts) {
    const BestSplit got = pool::testing::on_threads(
        threads, [&] { return evaluate(st, fx.cuts, fx.no_missing, fx.hist, features, {}, ctx); });
    EXPECT_EQ(got, want) << threads << " threads";
  }
  return want;
}

TEST(NodeSplitSearch, WideNodesScanInParallelWithTheSameResult) {
  std::vector<FeatureSpec> specs;
  // Every sixth feature is categorical, and every third has 256 bins; feature 5, for example, is
  // categorical with 45 bins.
  for (int f = 0; f < 24; ++f) specs.push_back({f % 6 == 5, static_cast<std::uint32_t>(f % 3 == 0 ? 256 : 40 + f)});
  const Fixture fx = make_fixture(specs, 3000, 0.1, 11);
  for (const bool constrained : {false, true}) {
    BuilderSettings config;
    config.weights = {1.0, 0.0, 0.0, 1.0};
    // A second pass adds constraints on the first four features: increasing on 1, decreasing on 3.
    if (constrained) config.monotone = {0, 1, 0, -1};
    const SearchSettings st{SplitMode::Plain, 0.0, 0, &config, nullptr};
    const NodeContext ctx{fx.sums, {}, 0, fx.n_rows, 0.0, 0};
    ASSERT_GT(search_matches_oracle(fx, specs.size(), st, ctx, {1u, 8u}).gain, 0.0);
  }
}

// A deep node of wide sparse data: few rows, most rows missing each feature, so
// most cells are empty, on one thread and split into parallel chunks.
TEST(NodeSplitSearch, SparseNodesMatchTheBruteForce) {
  std::vector<FeatureSpec> specs;
  for (int f = 0; f < 40; ++f) {
    // Every tenth feature is categorical, and every fourth has 256 bins. Feature 9, for example,
    // has 93 categories, which exceeds the 64 prefix cap.
    specs.push_back({f % 10 == 9, static_cast<std::uint32_t>(f % 4 == 0 ? 256 : 30 + 7 * f)});
  }
  struct SparseCase {
    std::string name;
    std::uint64_t rows;
    double missing;
    WeightParams weights;
    std::vector<std::int8_t> monotone;
  };
  const std::vector<SparseCase> cases = {
      {"few rows", 60, 0.9, {1.0, 0.0, 0.0, 1.0}, {}},
      {"some rows", 600, 0.9, {1.0, 0.0, 0.0, 1.0}, {}},
      {"min child weight", 300, 0.8, {0.5, 0.0, 0.0, 3.0}, {}},
      {"no missing", 80, 0.0, {1.0, 0.0, 0.0, 1.0}, {}},
      {"monotone", 200, 0.9, {1.0, 0.0, 0.0, 1.0}, {1, 0, -1, 0, 1}},
  };
  for (const SparseCase& c : cases) {
    for (const std::uint32_t seed : {3u, 4u}) {
      SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
      const Fixture fx = make_fixture(specs, c.rows, c.missing, seed, 4);
      BuilderSettings config;
      config.weights = c.weights;
      config.monotone = c.monotone;
      const SearchSettings st{SplitMode::Plain, 0.0, 0, &config, nullptr};
      const NodeContext ctx{fx.sums, {}, 0, fx.n_rows, 0.0, 0};
      EXPECT_GT(search_matches_oracle(fx, specs.size(), st, ctx, {1u, 3u, 8u}).gain, 0.0);
    }
  }
}

TEST(NodeSplitSearch, EdgeCases) {
  BuilderSettings config;
  config.weights = {1.0, 0.0, 0.0, 1.0};
  const SearchSettings plain{SplitMode::Plain, 0.0, 0, &config, nullptr};
  // Only single-bin numeric features: the empty split.
  {
    // With only single-bin numeric features there is no candidate, so the result equals a default
    // BestSplit.
    const Fixture fx = make_fixture({{false, 1}, {false, 1}}, 50, 0.3, 5);
    const NodeContext ctx{fx.sums, {}, 0, fx.n_rows, 0.0, 0};
    EXPECT_EQ(evaluate(plain, fx.cuts, false, fx.hist, FeatureSet(std::vector<std::uint32_t>{0, 1}), {}, ctx),
              BestSplit{});
  }
  const Fixture fx = make_fixture(kMixed, 200, 0.2, 9);
  const NodeContext ctx{fx.sums, {}, 3, fx.n_rows, 0.0, 42};
  std::vector<std::uint32_t> all(kMixed.size());
  std::iota(all.begin(), all.end(), 0u);
  // An allowed list disjoint from the features: the empty split.
  const std::vector<std::uint32_t> other{2, 5};
  // Neither feature 0 nor 4 is in the allowed list {2, 5}, so nothing is searched.
  EXPECT_EQ(evaluate(plain, fx.cuts, false, fx.hist, FeatureSet(std::vector<std::uint32_t>{0, 4}), other, ctx),
            BestSplit{});
  // Two identical features: the lower index wins.
  {
    Fixture twin = make_fixture({{false, 6}}, 80, 0.2, 4);
    // Appends a copy of feature 0's cuts and bins as feature 1 (cut_ptrs 0, 6, 12). Every
    // candidate of feature 1 then ties with feature 0's, and the tie rule must pick 0.
    twin.cuts.cut_values.insert(twin.cuts.cut_values.end(), twin.cuts.cut_values.begin(), twin.cuts.cut_values.end());
    twin.cuts.cut_ptrs.push_back(12);
    twin.cuts.feature_types.push_back(0);
    twin.hist.insert(twin.hist.end(), twin.hist.begin(), twin.hist.end());
    const NodeContext tc{twin.sums, {}, 0, twin.n_rows, 0.0, 0};
    const BestSplit b =
        evaluate(plain, twin.cuts, false, twin.hist, FeatureSet(std::vector<std::uint32_t>{0, 1}), {}, tc);
    EXPECT_GT(b.gain, 0.0);
    EXPECT_EQ(b.feature, 0u);
  }
  // An infinite gradient makes gains NaN: the feature is rescanned candidate by
  // candidate and no NaN candidate is taken.
  {
    Fixture bad = make_fixture({{false, 4}, {true, 5}}, 60, 0.2, 8);
    // The infinity sits in bin 1, which belongs to numeric feature 0, and in the node sums.
    bad.hist[1].sum_grad = std::numeric_limits<double>::infinity();
    bad.sums.sum_grad = std::numeric_limits<double>::infinity();
    const NodeContext bc{bad.sums, {}, 0, bad.n_rows, 0.0, 0};
    EXPECT_EQ(evaluate(plain, bad.cuts, false, bad.hist, FeatureSet(std::vector<std::uint32_t>{0, 1}), {}, bc),
              BestSplit{});
  }
  // Random thresholds: reproducible per (seed, tree seed, node); a feature with one
  // non-empty bin takes no draw, so adding it changes nothing.
  const SearchSettings extra{SplitMode::ExtraTrees, 0.0, 5, &config, nullptr};
  const FeatureSet some(std::vector<std::uint32_t>{0, 4, 8});
  const BestSplit a = evaluate(extra, fx.cuts, false, fx.hist, some, {}, ctx);
  EXPECT_EQ(evaluate(extra, fx.cuts, false, fx.hist, some, {}, ctx), a);
  Fixture sparse = fx;
  // Feature 0 has 9 bins; zeroing bins 1..8 leaves only bin 0 non-empty, while the node sums stay
  // unchanged.
  for (std::uint32_t b = 1; b < 9; ++b) sparse.hist[b] = GradStats{};  // feature 0: one non-empty bin
  const NodeContext sc{sparse.sums, {}, 3, sparse.n_rows, 0.0, 42};
  const BestSplit without =
      evaluate(extra, sparse.cuts, false, sparse.hist, FeatureSet(std::vector<std::uint32_t>{4, 8}), {}, sc);
  EXPECT_EQ(evaluate(extra, sparse.cuts, false, sparse.hist, some, {}, sc), without);
  // A different node or a different extra seed must change the generator state.
  EXPECT_NE(extra_trees_rng(5, 42, 3).state(), extra_trees_rng(5, 42, 4).state());
  EXPECT_NE(extra_trees_rng(5, 42, 3).state(), extra_trees_rng(6, 42, 3).state());
}

}  // namespace
}  // namespace kelvara::tree::builder::histogram
