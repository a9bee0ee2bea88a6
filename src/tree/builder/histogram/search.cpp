// Reference: Ke et al. 2017 (LightGBM), Section 2.1, Algorithm 1: the best split from a node's histogram.
#include "tree/builder/histogram/search.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "rng/splitmix.hpp"
#include "tree/builder/candidate_scoring.hpp"
#include "tree/builder/categorical.hpp"
#include "tree/builder/numeric_scan.hpp"
#include "tree/builder/split.hpp"

namespace kelvara::tree::builder::histogram {

namespace {

// Below this many bins over all features the scans run on the calling thread;
// above it each parallel chunk holds about this many bins' worth of features.
constexpr std::uint64_t kParallelBins = 4096;
constexpr std::uint64_t kChunkBins = 2048;

using scoring::offer_split;

// The features of the set that the allowed list keeps, in the set's order.
std::vector<std::uint32_t> node_features(const FeatureSet& set, std::optional<std::span<const std::uint32_t>> allowed) {
  // With no allowed list every feature of the set is kept; otherwise the output still follows the
  // set's order, not the list's.
  std::vector<std::uint32_t> out;
  if (!allowed) {
    out.assign(set.begin(), set.end());
    return out;
  }
  const auto list = *allowed;
  for (const std::uint32_t f : set) {
    // A one-entry list is compared directly; a longer one is searched with binary_search, so it
    // must be sorted ascending.
    const bool in = list.size() == 1 ? list[0] == f : std::binary_search(list.begin(), list.end(), f);
    if (in) out.push_back(f);
  }
  return out;
}

// Pairs the cuts with one node's histogram: feature f's cells are hist[cut_ptrs[f],
// cut_ptrs[f+1]), global bin numbers that split conditions name directly.
struct View {
  const data::HistCuts& cuts;
  std::span<const GradStats> hist;

  std::uint64_t first(std::uint32_t f) const { return cuts.cut_ptrs[f]; }
  std::span<const GradStats> bins(std::uint32_t f) const {
    if (std::size_t{f} + 1 >= cuts.cut_ptrs.size()) error::broken_invariant("split search feature outside the cuts");
    const std::uint64_t b = cuts.cut_ptrs[f], e = cuts.cut_ptrs[f + 1];
    if (e > hist.size()) error::broken_invariant("node histogram shorter than the feature's bins");
    return hist.subspan(b, e - b);
  }
  std::vector<CategoryEntry> entries(std::uint32_t f) const {
    const auto cells = bins(f);
    const auto values = cuts.feature_cuts(f);
    std::vector<CategoryEntry> out(cells.size());
    // The i-th cut value of a categorical feature gives the category code of its i-th bin, so
    // cells and codes pair up by position.
    for (std::size_t i = 0; i < cells.size(); ++i) out[i] = {category_code(values[i]), cells[i]};
    return out;
  }
};

// The missing rows' sums are the node's totals minus the sums of all bins; the comparison is
// exact, so any difference at all, even rounding, schedules the backward scan.
bool backward_due(bool no_missing, const GradStats& total, const GradStats& bins_sum) {
  return !no_missing && !(total.sum_grad == bins_sum.sum_grad && total.sum_hess == bins_sum.sum_hess);
}

// Every candidate of a numeric feature in scan order: forward bins with `Bin`(b),
// then (when missing rows may exist) backward positions with missing rows left.
template <class Visit>
void each_numeric_candidate(std::span<const GradStats> bins, std::uint64_t first_bin, bool no_missing,
                            const GradStats& total, Visit&& visit) {
  // Forward: bin b as threshold puts bins 0..b left and the rest, missing rows included, right.
  // Backward: right holds bins b..n-1, and the threshold first_bin+b-1 leaves bins 0..b-1 plus the
  // missing rows on the left. With n = 3, the backward pass offers thresholds first_bin+1 and
  // first_bin, then MissingOnly with every bin on the right.
  const std::size_t n = bins.size();
  GradStats left;
  for (std::size_t b = 0; b < n; ++b) {
    left += bins[b];
    visit(SplitCondition{SplitBin{static_cast<std::uint32_t>(first_bin + b)}}, left, total - left, false);
  }
  // After the forward loop `left` is the sum of every bin.
  if (!backward_due(no_missing, total, left)) return;
  GradStats right;
  for (std::size_t b = n; b-- > 0;) {
    right += bins[b];
    const SplitCondition cond = b == 0 ? SplitCondition{MissingOnly{}}
                                       : SplitCondition{SplitBin{static_cast<std::uint32_t>(first_bin + b - 1)}};
    visit(cond, total - right, right, true);
  }
}

struct PlainFeature {
  SplitScorer scorer;
};

class PlainSearch {
 public:
  PlainSearch(const SearchSettings& s, const View& v, bool no_missing, const NodeContext& ctx)
      : s_(s), v_(v), no_missing_(no_missing), ctx_(ctx) {
    const WeightParams& p = s.config->weights;
    // A node without positive hessian gets parent score 0 instead of calling node_score.
    parent_score_ = ctx.sums.sum_hess > 0.0 ? node_score(p, ctx.sums, ctx.bounds) : 0.0f;
  }

  SplitScorer scorer(std::uint32_t f) const {
    return SplitScorer{&s_.config->weights, ctx_.bounds, parent_score_, s_.config->monotone_of(f)};
  }
  // Matches the tests run() applies before scanning, so a precomputed scan exists for each numeric
  // feature that run() reaches.
  bool scanned(std::uint32_t f) const { return !v_.cuts.categorical(f) && v_.cuts.n_bins(f) >= 2; }
  NumericScan scan(std::uint32_t f, const SplitScorer& sc, ScanScratch& scratch) const {
    return NumericInput{v_.bins(f), &sc, v_.first(f), ctx_.sums, no_missing_}.scan(scratch);
  }

  // One chunk of the precomputation: the scans of its numeric features.
  void scan_chunk(std::span<const std::uint32_t> feats, std::span<std::optional<NumericScan>> out) const {
    // One scratch lease serves every feature of the chunk in turn.
    ScanScratchLease lease;
    for (std::size_t i = 0; i < feats.size(); ++i) {
      if (!scanned(feats[i])) continue;
      const SplitScorer sc = scorer(feats[i]);
      out[i] = scan(feats[i], sc, lease.first());
    }
  }

  std::vector<std::optional<NumericScan>> precompute(std::span<const std::uint32_t> feats) const {
    // Indexed like `feats`; entries of categorical or single-bin features stay empty.
    std::vector<std::optional<NumericScan>> out(feats.size());
    std::uint64_t total_bins = 0;
    for (const std::uint32_t f : feats) total_bins += v_.bins(f).size();
    if (pool::current_threads() >= 2 && !feats.empty() && total_bins >= kParallelBins) {
      // Features per chunk, so that each holds about kChunkBins bins: 100 features over 10000 bins
      // give (204800 + 9999) / 10000 = 21 features per chunk.
      const std::size_t chunk = std::max<std::size_t>(1, (feats.size() * kChunkBins + total_bins - 1) / total_bins);
      // Each chunk writes only its own slice of `out`, so the tasks share no output cells.
      pool::for_chunks(feats.size(), chunk, 0, [&](std::size_t b, std::size_t e) {
        scan_chunk(feats.subspan(b, e - b), std::span(out).subspan(b, e - b));
      });
    } else {
      scan_chunk(feats, out);
    }
    return out;
  }

  // Walks every candidate and scores each with loss_chg; run() uses it only when the vectorised
  // scan reports NanGain.
  void numeric_scalar(BestSplit& best, std::uint32_t f, const SplitScorer& sc) const {
    each_numeric_candidate(v_.bins(f), v_.first(f), no_missing_, ctx_.sums,
                           [&](const SplitCondition& c, const GradStats& l, const GradStats& r, bool dl) {
                             const SplitScore s = sc.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
                             if (s.valid == 0) return;
                             offer_split(best, s.gain, c, l, r, s.left_weight, s.right_weight, f, dl);
                           });
  }

  void numeric_penalised(BestSplit& best, std::uint32_t f, const SplitScorer& sc) const {
    const HistReuse& reuse = *s_.reuse;
    each_numeric_candidate(v_.bins(f), v_.first(f), no_missing_, ctx_.sums,
                           [&](const SplitCondition& c, const GradStats& l, const GradStats& r, bool dl) {
                             const SplitScore s = sc.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
                             if (s.valid == 0) return;
                             const auto* bin = std::get_if<SplitBin>(&c);
                             // A bin threshold takes that bin's reuse penalty; MissingOnly takes
                             // the feature's missing-only penalty.
                             const float penalty =
                                 bin != nullptr ? reuse.bin_penalty(f, bin->bin) : reuse.missing_only_penalty(f);
                             const float gain = s.gain - penalty;
                             // Infinite gains after the penalty are dropped and never offered.
                             if (std::isinf(gain)) return;
                             offer_split(best, gain, c, l, r, s.left_weight, s.right_weight, f, dl);
                           });
  }

  BestSplit run(std::span<const std::uint32_t> feats) const {
    BestSplit best;
    std::vector<std::optional<NumericScan>> pre;
    // With reuse penalties no scans are precomputed: every numeric feature takes the penalised
    // walk.
    if (s_.reuse == nullptr) pre = precompute(feats);
    for (std::size_t i = 0; i < feats.size(); ++i) {
      const std::uint32_t f = feats[i];
      const SplitScorer sc = scorer(f);
      if (v_.cuts.categorical(f)) {
        const std::vector<CategoryEntry> entries = v_.entries(f);
        // Categorical features reach the sweep whatever their bin count, with the reuse penalties
        // when present.
        sweep_categorical(best, entries, sc, f, s_.reuse, ctx_.sums);
        continue;
      }
      if (v_.cuts.n_bins(f) < 2) continue;
      if (s_.reuse != nullptr) {
        numeric_penalised(best, f, sc);
        continue;
      }
      NumericScan result;
      if (pre[i]) {
        result = *std::move(pre[i]);
      } else {
        ScanScratchLease lease;
        result = scan(f, sc, lease.first());
      }
      if (const auto* found = std::get_if<ScanFound>(&result)) {
        // The scan's gain decides whether the feature can win; the offer then uses the gain that
        // loss_chg recomputes from the found sides.
        if (!would_take(best, found->gain, f)) continue;
        const GradStats& l = found->left;
        const GradStats& r = found->right;
        const SplitScore s = sc.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
        if (s.valid == 0) continue;
        offer_split(best, s.gain, found->condition, l, r, s.left_weight, s.right_weight, f, found->default_left);
      } else if (std::holds_alternative<NanGain>(result)) {
        numeric_scalar(best, f, sc);
      }
    }
    return best;
  }

 private:
  // The best gain is narrowed to float before comparing. NaN and infinite gains are refused, and
  // equal gains go to the lower feature.
  static bool would_take(const BestSplit& best, float gain, std::uint32_t f) {
    const float current = static_cast<float>(best.gain);
    return !std::isinf(gain) && (gain > current || (gain == current && f < best.feature));
  }

  const SearchSettings& s_;
  const View& v_;
  bool no_missing_;
  const NodeContext& ctx_;
  float parent_score_ = 0.0f;
};

BestSplit scored_search(const SearchSettings& s, const View& v, bool no_missing, const NodeContext& ctx,
                        std::span<const std::uint32_t> feats) {
  const BuilderSettings& config = *s.config;
  const WeightParams& p = config.weights;
  scoring::Candidate cand;
  cand.weights = &p;
  // The smoothed scoring runs only when path_smooth is positive; otherwise the parent score is the
  // plain one, whatever the mode.
  if (s.path_smooth > 0.0) {
    cand.scoring = scoring::Smoothed::make(p, s.path_smooth, ctx.n_rows, ctx.weight, ctx.sums);
  } else {
    cand.scoring = scoring::plain_parent_score(p, ctx.sums, ctx.bounds);
  }
  cand.total = ctx.sums;
  cand.bounds = ctx.bounds;
  cand.any_monotone = std::any_of(config.monotone.begin(), config.monotone.end(), [](std::int8_t m) { return m != 0; });
  std::optional<rng::Rng> random;
  // A generator exists only in ExtraTrees mode; it is shared by every feature of the node, so the
  // draws depend on the order of `feats`.
  if (s.split_mode == SplitMode::ExtraTrees) random = extra_trees_rng(s.extra_seed, ctx.seed, ctx.node);

  BestSplit best;
  for (const std::uint32_t f : feats) {
    const auto bins = v.bins(f);
    // Unlike the plain search, this skips categorical features with fewer than two bins as well.
    if (bins.size() < 2) continue;
    cand.feature = f;
    cand.monotone = config.monotone_of(f);
    if (v.cuts.categorical(f)) {
      const std::vector<CategoryEntry> entries = v.entries(f);
      cand.categorical(best, entries, random ? &*random : nullptr);
      continue;
    }
    const std::uint64_t first = v.first(f);
    if (!random) {
      each_numeric_candidate(bins, first, no_missing, ctx.sums,
                             [&](const SplitCondition& c, const GradStats& l, const GradStats& r, bool dl) {
                               cand.offer_numeric(best, c, l, r, dl);
                             });
      continue;
    }
    // lo and hi become the first and last bins with positive hessian.
    std::size_t lo = bins.size(), hi = 0;
    for (std::size_t b = 0; b < bins.size(); ++b) {
      if (bins[b].sum_hess > 0.0) {
        lo = std::min(lo, b);
        hi = b;
      }
    }
    // No random threshold when no bin, or only one bin, has positive hessian.
    if (lo >= bins.size() || lo >= hi) continue;
    // One threshold per numeric feature, lo plus random->below(hi - lo).
    const std::size_t t = lo + static_cast<std::size_t>(random->below(hi - lo));
    GradStats left, right;
    for (std::size_t b = 0; b <= t; ++b) left += bins[b];
    for (std::size_t b = t + 1; b < bins.size(); ++b) right += bins[b];
    const SplitCondition cond = SplitBin{static_cast<std::uint32_t>(first + t)};
    // First offer: missing rows fall right, so the right side is the node's totals minus the left
    // bins.
    cand.offer_numeric(best, cond, left, ctx.sums - left, false);
    const GradStats both = left + right;
    // The same exact test as backward_due: a second offer with missing rows left is made only when
    // the bins do not sum to the totals.
    if (!no_missing && !(both.sum_grad == ctx.sums.sum_grad && both.sum_hess == ctx.sums.sum_hess)) {
      cand.offer_numeric(best, cond, ctx.sums - right, right, true);
    }
  }
  return best;
}

}  // namespace

rng::Rng extra_trees_rng(std::uint64_t extra_seed, std::uint64_t tree_seed, std::uint64_t node) {
  // Chains splitmix64 through the extra seed, the tree seed and the node index, so the same three
  // values always give the same generator.
  const std::uint64_t a = rng::splitmix64(extra_seed);
  const std::uint64_t b = rng::splitmix64(tree_seed ^ a);
  const std::uint64_t x = rng::splitmix64(node ^ b);
  // Seeding from x sets the four words to fin(x + i * phi), i = 1..4.
  return rng::Rng(x);
}

BestSplit evaluate(const SearchSettings& settings, const data::HistCuts& cuts, bool no_missing,
                   std::span<const GradStats> hist, const FeatureSet& features,
                   std::optional<std::span<const std::uint32_t>> allowed, const NodeContext& ctx) {
  const std::vector<std::uint32_t> feats = node_features(features, allowed);
  const View view{cuts, hist};
  // PathSmooth and ExtraTrees both go to the scored search.
  if (settings.split_mode == SplitMode::Plain) return PlainSearch(settings, view, no_missing, ctx).run(feats);
  return scored_search(settings, view, no_missing, ctx, feats);
}

}  // namespace kelvara::tree::builder::histogram
