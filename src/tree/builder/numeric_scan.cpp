// Idea: bound and rescore, an approximate f32 pass prunes the candidates an exact pass scores.
#include "tree/builder/numeric_scan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "error/invariant.hpp"
#include "simd/vec4.hpp"

namespace kelvara::tree::builder {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

typedef double f64x2 __attribute__((vector_size(16)));
typedef std::int64_t i64x2 __attribute__((vector_size(16)));
constexpr std::size_t kBatch = 64;
constexpr std::size_t kSkipBlock = 16;

struct ThreadScratch {
  std::unique_ptr<ScanScratchPair> pair;
  bool in_use = false;
};
thread_local ThreadScratch t_scratch;

// Missing rows are present unless the bins account for the node exactly.
bool backward_due(bool no_missing, const GradStats& total, const GradStats& bins_sum) {
  return !no_missing && !(total.sum_grad == bins_sum.sum_grad && total.sum_hess == bins_sum.sum_hess);
}

// The condition and direction of candidate f of the backward pass.
SplitCondition backward_condition(std::uint64_t first_bin, std::size_t n, std::size_t f) {
  if (f == n - 1) return MissingOnly{};
  return SplitBin{static_cast<std::uint32_t>(first_bin + n - 2 - f)};
}

float exact_gain(const SplitScorer& scorer, const GradStats& l, const GradStats& r) {
  const SplitScore s = scorer.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
  return s.valid != 0 ? s.gain : kNegInf;
}

// The selection rule: the first candidate with the largest finite gain.
struct Best {
  float gain = kNegInf;
  bool found = false;
  ScanFound split;

  void offer(float g, const GradStats& l, const GradStats& r, bool default_left, SplitCondition cond) {
    if (!(g > gain) || !std::isfinite(g)) return;
    gain = g;
    found = true;
    split = ScanFound{g, l, r, default_left, cond};
  }
  NumericScan result() const { return found ? NumericScan{split} : NumericScan{NoSplit{}}; }
};

}  // namespace

ScanScratchLease::ScanScratchLease() {
  if (!t_scratch.in_use) {
    if (!t_scratch.pair) t_scratch.pair = std::make_unique<ScanScratchPair>();
    t_scratch.in_use = true;
    in_use_ = &t_scratch.in_use;
    pair_ = t_scratch.pair.get();
    return;
  }
  temporary_ = std::make_unique<ScanScratchPair>();
  pair_ = temporary_.get();
}

ScanScratchLease::~ScanScratchLease() {
  if (in_use_ != nullptr) *in_use_ = false;
}

NumericScan scan_batched(std::span<const GradStats> bins, std::uint64_t first_bin, bool no_missing,
                         const SplitScorer& scorer, const GradStats& total) {
  const std::size_t n = bins.size();
  Best best;
  double grad[kBatch], hess[kBatch];
  float gains[kBatch];
  // Forward: bins 0..i left, missing right.
  GradStats run;
  for (std::size_t b0 = 0; b0 < n; b0 += kBatch) {
    const std::size_t m = std::min(kBatch, n - b0);
    for (std::size_t i = 0; i < m; ++i) {
      run += bins[b0 + i];
      grad[i] = run.sum_grad;
      hess[i] = run.sum_hess;
    }
    for (std::size_t i = 0; i < m; ++i) {
      const GradStats l{grad[i], hess[i]};
      gains[i] = exact_gain(scorer, l, total - l);
    }
    for (std::size_t i = 0; i < m; ++i) {
      if (std::isnan(gains[i])) return NanGain{};
      const GradStats l{grad[i], hess[i]};
      best.offer(gains[i], l, total - l, false, SplitBin{static_cast<std::uint32_t>(first_bin + b0 + i)});
    }
  }
  if (!backward_due(no_missing, total, run)) return best.result();
  // Backward: bins n-1-f..n-1 right, missing left.
  GradStats back;
  for (std::size_t f0 = 0; f0 < n; f0 += kBatch) {
    const std::size_t m = std::min(kBatch, n - f0);
    for (std::size_t i = 0; i < m; ++i) {
      back += bins[n - 1 - (f0 + i)];
      grad[i] = back.sum_grad;
      hess[i] = back.sum_hess;
    }
    for (std::size_t i = 0; i < m; ++i) {
      const GradStats r{grad[i], hess[i]};
      gains[i] = exact_gain(scorer, total - r, r);
    }
    for (std::size_t i = 0; i < m; ++i) {
      if (std::isnan(gains[i])) return NanGain{};
      const GradStats r{grad[i], hess[i]};
      best.offer(gains[i], total - r, r, true, backward_condition(first_bin, n, f0 + i));
    }
  }
  return best.result();
}

namespace {

// One candidate's filter gain; `left_first`: the sum is the left side.
inline float filter_gain(const GradStats& sum, bool left_first, const GradStats& total, double lambda, double mcw,
                         float parent) {
  const GradStats other = total - sum;
  const GradStats& l = left_first ? sum : other;
  const GradStats& r = left_first ? other : sum;
  const bool valid = mcw > 0.0 ? (l.sum_hess >= mcw && r.sum_hess >= mcw) : (l.sum_hess > 0.0 && r.sum_hess > 0.0);
  if (!valid) return kNegInf;
  const float gl = static_cast<float>(l.sum_grad), gr = static_cast<float>(r.sum_grad);
  const float dl = static_cast<float>(lambda + l.sum_hess), dr = static_cast<float>(lambda + r.sum_hess);
  return (gl * (gl / dl) + gr * (gr / dr)) - parent;
}

// Two candidates' sides in f64 lanes: (left, right) gradient and hessian sums,
// and whether both hessians pass the bound.
template <bool LeftFirst, bool WithBound>
KV_INLINE void side_pair(const GradStats* s, f64x2 tg, f64x2 th, f64x2 bound, f64x2& lg, f64x2& lh, f64x2& rg,
                         f64x2& rh, i64x2& valid) {
  const f64x2 sg = {s[0].sum_grad, s[1].sum_grad}, sh = {s[0].sum_hess, s[1].sum_hess};
  const f64x2 og = tg - sg, oh = th - sh;
  lg = LeftFirst ? sg : og;
  lh = LeftFirst ? sh : oh;
  rg = LeftFirst ? og : sg;
  rh = LeftFirst ? oh : sh;
  valid = WithBound ? ((lh >= bound) & (rh >= bound)) : ((lh > bound) & (rh > bound));
}

KV_INLINE simd::f32x4 narrow(f64x2 lo, f64x2 hi) {
  typedef float f32x2 __attribute__((vector_size(8)));
  const f32x2 a = __builtin_convertvector(lo, f32x2), b = __builtin_convertvector(hi, f32x2);
  return __builtin_shufflevector(a, b, 0, 1, 2, 3);
}

// Candidates [b, e) four at a time, then one at a time: every lane computes
// exactly the scalar expression (same f64 sums, same f32 roundings, no
// contraction), so the gains are bit for bit the one-at-a-time ones.
template <bool LeftFirst, bool WithBound>
void filter_part(const GradStats* sums, float* gains, std::size_t b, std::size_t e, const GradStats& total,
                 double lambda, double mcw, float parent, FilterGains& acc) {
  using simd::f32x4;
  using simd::i32x4;
  const f64x2 tg = {total.sum_grad, total.sum_grad}, th = {total.sum_hess, total.sum_hess};
  const f64x2 lam = {lambda, lambda};
  // Without a bound a side needs a positive hessian.
  const f64x2 bound = WithBound ? f64x2{mcw, mcw} : f64x2{0.0, 0.0};
  const f32x4 par = simd::splat(parent);
  const i32x4 ninf = std::bit_cast<i32x4>(simd::splat(kNegInf));
  const f32x4 pinf = simd::splat(std::numeric_limits<float>::infinity());
  f32x4 top4 = simd::splat(kNegInf);
  i32x4 bad4 = {0, 0, 0, 0};
  std::size_t k = b;
  for (; k + 4 <= e; k += 4) {
    f64x2 lg0, lh0, rg0, rh0, lg1, lh1, rg1, rh1;
    i64x2 v0, v1;
    side_pair<LeftFirst, WithBound>(sums + k, tg, th, bound, lg0, lh0, rg0, rh0, v0);
    side_pair<LeftFirst, WithBound>(sums + k + 2, tg, th, bound, lg1, lh1, rg1, rh1, v1);
    const f32x4 gl = narrow(lg0, lg1), gr = narrow(rg0, rg1);
    const f32x4 dl = narrow(lam + lh0, lam + lh1), dr = narrow(lam + rh0, lam + rh1);
    const f32x4 raw = (gl * (gl / dl) + gr * (gr / dr)) - par;
    const i32x4 valid = __builtin_shufflevector(std::bit_cast<i32x4>(v0), std::bit_cast<i32x4>(v1), 0, 2, 4, 6);
    const f32x4 g = std::bit_cast<f32x4>((std::bit_cast<i32x4>(raw) & valid) | (ninf & ~valid));
    simd::store4(gains + k, g);
    bad4 |= (g != g) | (g == pinf);
    top4 = top4 < g ? g : top4;
  }
  for (int lane = 0; lane < 4; ++lane) {
    acc.top = std::max(acc.top, top4[lane]);
    acc.unusable = acc.unusable || bad4[lane] != 0;
  }
  for (; k < e; ++k) {
    const float g = filter_gain(sums[k], LeftFirst, total, lambda, mcw, parent);
    gains[k] = g;
    acc.unusable = acc.unusable || std::isnan(g) || g == std::numeric_limits<float>::infinity();
    acc.top = std::max(acc.top, g);
  }
}

// Forward candidates [0, fe), backward ones [bb, be).
template <bool WithBound>
void filter_both(ScanScratch& scratch, std::size_t fe, std::size_t bb, std::size_t be, const GradStats& total,
                 double lambda, double mcw, float parent, FilterGains& acc) {
  filter_part<true, WithBound>(scratch.sums.data(), scratch.gains.data(), 0, fe, total, lambda, mcw, parent, acc);
  filter_part<false, WithBound>(scratch.sums.data(), scratch.gains.data(), bb, be, total, lambda, mcw, parent, acc);
}

FilterGains filter_passes(ScanScratch& scratch, std::size_t fe, std::size_t bb, std::size_t be, const GradStats& total,
                          double lambda, double min_child_weight, float parent) {
  if (be > scratch.sums.size() || be > scratch.gains.size() || fe > bb || bb > be) {
    error::broken_invariant("filter gains beyond the scan scratch");
  }
  FilterGains acc{kNegInf, false};
  if (min_child_weight > 0.0) {
    filter_both<true>(scratch, fe, bb, be, total, lambda, min_child_weight, parent, acc);
  } else {
    filter_both<false>(scratch, fe, bb, be, total, lambda, min_child_weight, parent, acc);
  }
  return acc;
}

}  // namespace

FilterGains filter_gains(ScanScratch& scratch, std::size_t n, std::size_t count, const GradStats& total, double lambda,
                         double min_child_weight, float parent) {
  return filter_passes(scratch, n, n, count, total, lambda, min_child_weight, parent);
}

FilterGains filter_gains_reference(ScanScratch& scratch, std::size_t n, std::size_t count, const GradStats& total,
                                   double lambda, double min_child_weight, float parent) {
  FilterGains acc{kNegInf, false};
  for (std::size_t k = 0; k < count; ++k) {
    const float g = filter_gain(scratch.sums[k], k < n, total, lambda, min_child_weight, parent);
    scratch.gains[k] = g;
    acc.unusable = acc.unusable || std::isnan(g) || g == std::numeric_limits<float>::infinity();
    acc.top = std::max(acc.top, g);
  }
  return acc;
}

namespace {

// Whether adding the bin leaves a running sum bit for bit as it was: both its
// sums are zero, of either sign. A running sum starts at +0 and a rounded sum
// is -0 only when both addends are, so it is never -0, and x + (+-0) == x.
KV_INLINE bool moves_sums(const GradStats& b) {
  const std::uint64_t g = std::bit_cast<std::uint64_t>(b.sum_grad), h = std::bit_cast<std::uint64_t>(b.sum_hess);
  return ((g | h) << 1) != 0;
}

// A cell's two sums in one register; each lane adds as the scalar fields do.
KV_INLINE f64x2 load_cell(const GradStats& c) {
  f64x2 v;
  std::memcpy(&v, &c, sizeof v);
  return v;
}
KV_INLINE void store_cell(GradStats& out, f64x2 v) { std::memcpy(&out, &v, sizeof v); }

// The candidates of one feature that can win, their sums in scratch.sums:
// forward ones in [0, forward), backward ones in [n, n + backward).
struct Candidates {
  std::size_t forward = 0;
  std::size_t backward = 0;  // 0 when the backward pass is not due
  bool hess_non_negative = true;
  bool direct = false;  // every candidate kept, scratch.at unused
};

// The forward sums after bins `pick(0..m)` into fs/fa and, with `Backward`, the
// backward sums after bins `pick(m-1..0)` into bs/ba: two independent chains of
// additions side by side. Returns whether every hessian picked is >= 0.
// With `Count`, *moving counts the picked bins of non-zero hessian (a hint only).
// Without fa/ba the candidates' bins are their positions.
template <bool Backward, bool Count, class Pick>
KV_INLINE bool run_chains(std::span<const GradStats> bins, std::size_t m, Pick pick, GradStats* fs, std::uint16_t* fa,
                          GradStats* bs, std::uint16_t* ba, f64x2& run, std::size_t* moving) {
  f64x2 fwd = {0.0, 0.0}, back = {0.0, 0.0};
  bool non_negative = true;
  std::size_t moved = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const std::uint16_t j = pick(k);
    fwd += load_cell(bins[j]);
    store_cell(fs[k], fwd);
    if (fa != nullptr) fa[k] = j;
    non_negative &= bins[j].sum_hess >= 0.0;
    if constexpr (Count) moved += static_cast<std::size_t>(bins[j].sum_hess != 0.0);
    if constexpr (Backward) {
      const std::uint16_t i = pick(m - 1 - k);
      back += load_cell(bins[i]);
      store_cell(bs[k], back);
      if (ba != nullptr) ba[k] = i;
    }
  }
  run = fwd;
  if constexpr (Count) *moving = moved;
  return non_negative;
}

// A bin that does not move the sums makes a candidate equal to the one before
// it in its pass (same sums, so same gain and validity), and of equal gains the
// first is kept: only the first candidate of each pass and those of the moving
// bins are kept. Every kept candidate's sums are the exact scan's: skipping a
// bin that adds nothing leaves each running sum as it was.
Candidates distinct_candidates(std::span<const GradStats> bins, bool no_missing, const GradStats& total,
                               ScanScratch& scratch) {
  const std::size_t n = bins.size();
  GradStats* sums = scratch.sums.data();
  std::uint16_t* at = scratch.at.data();
  f64x2 run;
  Candidates out;
  const auto dense = [n](std::size_t moved) { return 8 * moved >= 7 * n; };
  const auto finish = [&](Candidates& done) {
    if (!backward_due(no_missing, total, GradStats{run[0], run[1]})) done.backward = 0;
    return done;
  };
  // Nearly every bin moves the sums: keep every candidate (a repeat never wins
  // either) and walk the bins directly. Features of a node tend to be alike, so
  // the last feature's density decides whether to look for moving bins first.
  const auto direct_chains = [&]<bool Count>(std::size_t* moved) {
    const auto direct = [](std::size_t k) { return static_cast<std::uint16_t>(k); };
    out.hess_non_negative =
        no_missing ? run_chains<false, Count>(bins, n, direct, sums, nullptr, nullptr, nullptr, run, moved)
                   : run_chains<true, Count>(bins, n, direct, sums, nullptr, sums + n, nullptr, run, moved);
    out.forward = n;
    out.backward = n;
    out.direct = true;
  };
  std::size_t c = 0;
  if (scratch.dense_hint) {
    // A sparse feature still gets every candidate here, only scored slower.
    direct_chains.template operator()<true>(&c);
    scratch.dense_hint = dense(c);
    return finish(out);
  }
  std::uint16_t* listing = scratch.moving.data();
  for (std::size_t i = 0; i < n; ++i) {
    listing[c] = static_cast<std::uint16_t>(i);
    c += static_cast<std::size_t>(moves_sums(bins[i]));
  }
  scratch.dense_hint = dense(c);
  if (scratch.dense_hint) {
    direct_chains.template operator()<false>(nullptr);
  } else {
    const std::uint16_t* moving = scratch.moving.data();
    // The first candidate of a pass stays even when its bin does not move the
    // sums: all sums zero, as the exact scan has them.
    const std::size_t lead = c == 0 || moving[0] != 0 ? 1 : 0;
    const std::size_t tail = c == 0 || moving[c - 1] != n - 1 ? 1 : 0;
    if (lead != 0) {
      sums[0] = GradStats{};
      at[0] = 0;
    }
    if (tail != 0) {
      sums[n] = GradStats{};
      at[n] = static_cast<std::uint16_t>(n - 1);
    }
    const auto listed = [moving](std::size_t k) { return moving[k]; };
    out.hess_non_negative =
        no_missing ? run_chains<false, false>(bins, c, listed, sums + lead, at + lead, nullptr, nullptr, run, nullptr)
                   : run_chains<true, false>(bins, c, listed, sums + lead, at + lead, sums + n + tail, at + n + tail,
                                             run, nullptr);
    out.forward = c + lead;
    out.backward = c + tail;
  }
  return finish(out);
}

}  // namespace

std::optional<NumericScan> scan_filtered(std::span<const GradStats> bins, std::uint64_t first_bin, bool no_missing,
                                         const SplitScorer& scorer, const GradStats& total, ScanScratch& scratch) {
  const std::size_t n = bins.size();
  if (n == 0) return NumericScan{NoSplit{}};
  if (n > kFastScanMaxBins) error::broken_invariant("scan scratch shorter than twice the feature's bins");
  const WeightParams& w = *scorer.weights;
  const double lambda = w.lambda, mcw = w.min_child_weight;
  const float parent = scorer.parent_score;
  const auto [nf, nb, hess_non_negative, direct] = distinct_candidates(bins, no_missing, total, scratch);
  const std::size_t be = n + nb;  // backward candidates [n, be)
  const auto& sums = scratch.sums;
  const auto& gains = scratch.gains;
  const auto& at = scratch.at;
  const auto sides = [&](std::size_t k) {
    if (k < n) return std::pair{sums[k], total - sums[k]};
    return std::pair{total - sums[k], sums[k]};
  };
  // With alpha, the step bound and the bounds all off, a side's optimal term
  // is G^2 / (H + lambda).
  const auto [top, unusable] = filter_passes(scratch, nf, n, be, total, lambda, mcw, parent);
  if (unusable) return std::nullopt;
  if (top == kNegInf) return NumericScan{NoSplit{}};

  // The largest hessian either child can hold, bounding the approximation error.
  const double h_total = total.sum_hess;
  double max_child_hess = -std::numeric_limits<double>::infinity();
  const auto widen_by = [&](double s) {
    const double other = h_total - s;
    max_child_hess =
        std::isnan(other) || std::isnan(max_child_hess) ? std::nan("") : std::max({max_child_hess, s, other});
  };
  if (hess_non_negative) {
    // One-sided sums only grow, so the extremes sit at each direction's ends.
    widen_by(sums[0].sum_hess);
    widen_by(sums[nf - 1].sum_hess);
    if (nb != 0) {
      widen_by(sums[n].sum_hess);
      widen_by(sums[be - 1].sum_hess);
    }
  } else {
    for (std::size_t k = 0; k < nf; ++k) widen_by(sums[k].sum_hess);
    for (std::size_t k = n; k < be; ++k) widen_by(sums[k].sum_hess);
  }
  const double hess_scale = max_child_hess + lambda;
  if (hess_scale >= 1e30) return std::nullopt;
  const double p = static_cast<double>(parent);
  const double s = std::max(0.0, std::fabs(p) + p + static_cast<double>(top));
  if (s >= 1e30 || std::isnan(hess_scale)) return std::nullopt;
  const double margin = 2.0 * (s * 0x1p-17 + (2.0 * hess_scale + 1.0) * 0x1p-144);
  const double cutoff = static_cast<double>(top) - margin;
  float cutoff32 = static_cast<float>(cutoff);
  if (static_cast<double>(cutoff32) > cutoff) cutoff32 = std::nextafter(cutoff32, kNegInf);

  Best best;
  const auto visit = [&](std::size_t begin, std::size_t end) -> bool {
    for (std::size_t b = begin; b < end; b += kSkipBlock) {
      const std::size_t e = std::min(end, b + kSkipBlock);
      if (std::all_of(gains.begin() + b, gains.begin() + e, [&](float g) { return g < cutoff32; })) continue;
      for (std::size_t k = b; k < e; ++k) {
        if (!(static_cast<double>(gains[k]) >= cutoff)) continue;
        const auto [l, r] = sides(k);
        const SplitScore sc = scorer.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
        if (sc.valid == 0) continue;
        if (std::isnan(sc.gain)) return false;
        const std::uint32_t bin = !direct ? at[k] : k < n ? k : 2 * n - 1 - k;
        if (k < n) {
          best.offer(sc.gain, l, r, false, SplitBin{static_cast<std::uint32_t>(first_bin + bin)});
        } else {
          // Bins bin..n-1 go right; from bin 0 on that leaves the missing rows alone.
          if (bin == 0) {
            best.offer(sc.gain, l, r, true, MissingOnly{});
          } else {
            best.offer(sc.gain, l, r, true, SplitBin{static_cast<std::uint32_t>(first_bin + bin - 1)});
          }
        }
      }
    }
    return true;
  };
  if (!visit(0, nf)) return NumericScan{NanGain{}};
  if (nb != 0 && !visit(n, be)) return NumericScan{NanGain{}};
  return best.result();
}

bool NumericInput::fast_path_applies() const {
  const SplitScorer& s = *scorer;
  const WeightParams& w = *s.weights;
  const double inf = std::numeric_limits<double>::infinity();
  return bins.size() <= kFastScanMaxBins && s.monotone == 0 && s.bounds.lower == -inf && s.bounds.upper == inf &&
         w.alpha == 0.0 && w.max_delta_step == 0.0 && w.lambda + w.min_child_weight >= 0.001 &&
         std::isfinite(s.parent_score);
}

NumericScan NumericInput::scan(ScanScratch& scratch) const {
  if (fast_path_applies()) {
    if (auto decided = scan_filtered(bins, first_bin, no_missing, *scorer, total, scratch)) return *std::move(decided);
  }
  return scan_batched(bins, first_bin, no_missing, *scorer, total);
}

}  // namespace kelvara::tree::builder
