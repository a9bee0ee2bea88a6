// The joint split search of a multi-output node written out from its formulas:
// every candidate summed from scratch, the first of highest gain kept. The
// oracle of the search and of the brute-force multi-output grower.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "data/quantile.hpp"
#include "tree/builder/multi/grow.hpp"
#include "tree/regtree.hpp"

namespace kelvara::tree::builder::multi::testing {

// One node: its histogram (K cells per bin) and, in `grow`, its sums, bounds
// and score as node 0.
struct Fixture {
  // Each feature's bins run from cut_ptrs[f] to cut_ptrs[f+1]. A feature_types[f] of 0 sends the
  // feature down the numerical path and any other value down the categorical ones, where
  // cut_values give each bin's category.
  data::HistCuts cuts;
  BuilderSettings config;
  // The reference reads node_sums (K totals, missing rows included), node_scores[0], which is
  // subtracted from every gain, and optional per-output lower and upper weight bounds; an empty
  // lower turns the bounds off.
  Grow grow;
  std::vector<GradStats> hist;  // K cells per bin
};

// ---- The reference: every candidate from scratch, formulas as written. ----

struct Ref {
  const Fixture& fx;
  std::uint32_t K;

  // Soft threshold by a: thr(5, 2) = 3, thr(-5, 2) = -3, thr(1, 2) = 0.
  double thr(double g, double a) const { return g > a ? g - a : (g < -a ? g + a : 0.0); }
  // A max_delta_step of 0 means no clamp; otherwise |w| is capped at d and keeps its sign, so d =
  // 0.5 turns -0.8 into -0.5.
  double clip(double w) const {
    const double d = fx.config.weights.max_delta_step;
    return d != 0.0 && std::fabs(w) > d ? (w > 0 ? d : -d) : w;
  }
  // The leaf weight is -thr(g, a) / (h + l), clipped and then rounded to float; a side without
  // positive hessian gets 0.
  float raw(double g, double h, double a, double l) const {
    return h > 0.0 ? static_cast<float>(clip(-thr(g, a) / (h + l))) : 0.0f;
  }
  // With bounds present, w is clamped against lower[k] and then upper[k] of output k.
  float bound(std::uint32_t k, float w) const {
    if (fx.grow.lower.empty()) return w;
    if (w < fx.grow.lower[k]) return fx.grow.lower[k];
    return std::min(w, fx.grow.upper[k]);
  }
  // The objective of weight w is 2·alpha·|w| + 2gw + (h + lambda)·w². The square and |w| are
  // passed in so that obj32 can square in float. At the unclipped optimum it equals -thr(g,
  // alpha)² / (h + lambda).
  double obj(double g, double h, double w32sq, double abs_w, double w) const {
    const auto& p = fx.config.weights;
    return 2.0 * p.alpha * abs_w + (2.0 * g * w + (h + p.lambda) * w32sq);
  }
  double obj32(const GradStats& s, float w) const {
    return obj(s.sum_grad, s.sum_hess, static_cast<double>(w * w), static_cast<double>(std::fabs(w)), w);
  }
  // Each side's hessian is averaged over the K outputs before the min_child_weight test. A side
  // failing it yields -infinity, which offer rejects.
  double gain(std::int8_t sign, const std::vector<GradStats>& L, const std::vector<GradStats>& R) const {
    const auto& p = fx.config.weights;
    double hl = 0, hr = 0;
    for (std::uint32_t k = 0; k < K; ++k) hl += L[k].sum_hess, hr += R[k].sum_hess;
    hl /= K, hr /= K;
    if (!(hl >= p.min_child_weight && hr >= p.min_child_weight && hl > 0 && hr > 0)) {
      return -std::numeric_limits<double>::infinity();
    }
    double out = 0.0;
    for (std::uint32_t k = 0; k < K; ++k) {
      if (fx.grow.lower.empty()) {
        for (const GradStats* s : {&L[k], &R[k]}) {
          if (!(s->sum_hess > 0)) continue;
          // Without a delta cap the closed form thr² / (h + lambda) is summed; with a cap, the
          // clipped weight is scored through obj in double.
          if (p.max_delta_step == 0.0) {
            const double t = thr(s->sum_grad, p.alpha);
            out += t * t / (s->sum_hess + p.lambda);
          } else {
            const double w = clip(-thr(s->sum_grad, p.alpha) / (s->sum_hess + p.lambda));
            out += -obj(s->sum_grad, s->sum_hess, w * w, std::fabs(w), w);
          }
        }
        continue;
      }
      float wl = bound(k, raw(L[k].sum_grad, L[k].sum_hess, p.alpha, p.lambda));
      float wr = bound(k, raw(R[k].sum_grad, R[k].sum_hess, p.alpha, p.lambda));
      // A positive sign forbids a left weight above the right, a negative sign one below it. On
      // violation, both sides take a single weight from the summed stats, with alpha and lambda
      // doubled.
      if (!(sign == 0 || (sign > 0 && wl <= wr) || (sign < 0 && wl >= wr))) {
        wl = wr =
            bound(k, raw(L[k].sum_grad + R[k].sum_grad, L[k].sum_hess + R[k].sum_hess, 2 * p.alpha, 2 * p.lambda));
      }
      out -= obj32(L[k], wl);
      out -= obj32(R[k], wr);
    }
    return out;
  }

  std::vector<GradStats> cells(std::uint32_t b) const {
    return {fx.hist.begin() + b * K, fx.hist.begin() + (b + 1) * K};
  }
  std::vector<GradStats> sum_of(const std::vector<std::uint32_t>& bins) const {
    std::vector<GradStats> s(K);
    for (const auto b : bins)
      for (std::uint32_t k = 0; k < K; ++k) s[k] += fx.hist[b * K + k];
    return s;
  }
  // This is the complement within the node, so it always carries the missing rows.
  std::vector<GradStats> minus(const std::vector<GradStats>& part) const {
    std::vector<GradStats> s(K);
    for (std::uint32_t k = 0; k < K; ++k) s[k] = fx.grow.node_sums[k] - part[k];
    return s;
  }

  // The first candidate of highest gain above 0, over features in the given order.
  Candidate search(const std::vector<std::uint32_t>& feats) const {
    // offer keeps a candidate only when its float gain is finite and strictly above the held one,
    // so among equal gains the first offered stays.
    Candidate best;
    auto offer = [&](std::uint32_t f, const std::vector<GradStats>& L, const std::vector<GradStats>& R,
                     SplitCondition c, bool dl) {
      const float g = static_cast<float>(gain(fx.config.monotone_of(f), L, R) - fx.grow.node_scores[0]);
      if (std::isfinite(g) && g > best.gain) best = Candidate{L, R, std::move(c), g, f, dl};
    };
    for (const auto f : feats) {
      const std::uint32_t b0 = fx.cuts.cut_ptrs[f], b1 = fx.cuts.cut_ptrs[f + 1];
      std::vector<std::uint32_t> all(b1 - b0);
      std::iota(all.begin(), all.end(), b0);
      if (fx.cuts.feature_types[f] == 0) {
        for (std::uint32_t b = b0; b < b1; ++b) {
          // Forward pass: left holds bins b0..b, and right holds the other bins plus the missing
          // rows. The last step puts every present bin left.
          const auto L = sum_of({all.begin(), all.begin() + (b - b0 + 1)});
          offer(f, L, minus(L), SplitBin{b}, false);
        }
        const auto present = sum_of(all);
        // With no missing rows, the backward pass would only repeat the forward splits.
        if (present == fx.grow.node_sums) continue;
        // Backward pass, with missing rows going left. For bins 10..13, b = 12 puts bins 12 and 13
        // right under SplitBin{11}; b = b0 leaves only the missing rows left.
        for (std::uint32_t b = b1; b-- > b0;) {
          std::vector<std::uint32_t> top(all.rbegin(), all.rbegin() + (b1 - b));
          const auto R = sum_of(top);
          offer(f, minus(R), R, b == b0 ? SplitCondition{MissingOnly{}} : SplitCondition{SplitBin{b - 1}}, true);
        }
        continue;
      }
      const std::uint32_t m = b1 - b0;
      auto code = [&](std::uint32_t b) { return category_code(fx.cuts.cut_values[b]); };
      // With at most three categories, each is tried alone on the right, first with missing rows
      // left and then with them joining it.
      if (m <= 3) {
        const auto missing = minus(sum_of(all));
        for (std::uint32_t b = b0; b < b1; ++b) {
          auto R = cells(b);
          offer(f, minus(R), R, SplitCategories{{code(b)}}, true);
          for (std::uint32_t k = 0; k < K; ++k) R[k] += missing[k];
          offer(f, minus(R), R, SplitCategories{{code(b)}}, false);
        }
        continue;
      }
      const auto& p = fx.config.weights;
      // A category's sort key is the sum over outputs of its raw weight times the node's raw
      // weight.
      std::vector<double> key(m, 0.0);
      for (std::uint32_t i = 0; i < m; ++i)
        for (std::uint32_t k = 0; k < K; ++k) {
          const auto& c = fx.hist[(b0 + i) * K + k];
          const auto& t = fx.grow.node_sums[k];
          key[i] += static_cast<double>(raw(c.sum_grad, c.sum_hess, p.alpha, p.lambda) *
                                        raw(t.sum_grad, t.sum_hess, p.alpha, p.lambda));
        }
      std::vector<std::uint32_t> order(m);
      std::iota(order.begin(), order.end(), b0);
      // A stable sort keeps bin order among equal keys.
      std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return key[a - b0] < key[b - b0]; });
      // For 100 categories: right-hand sets of the 1 to 63 lowest keys, then complements of the 1
      // to 63 highest, of sizes 99 down to 37.
      const std::uint32_t P = std::min<std::uint32_t>(m, 64) - 1;
      auto codes = [&](std::uint32_t n) {
        std::vector<std::uint32_t> c;
        for (std::uint32_t j = 0; j < n; ++j) c.push_back(code(order[j]));
        std::sort(c.begin(), c.end());
        return SplitCategories{c};
      };
      for (std::uint32_t i = 0; i < P; ++i) {
        const auto R = sum_of({order.begin(), order.begin() + i + 1});
        offer(f, minus(R), R, codes(i + 1), true);
      }
      // The highest-key suffix goes left. The set named is the other m-1-i categories, which share
      // the right side with the missing rows.
      for (std::uint32_t i = 0; i < P; ++i) {
        const auto L = sum_of({order.rbegin(), order.rbegin() + i + 1});
        offer(f, L, minus(L), codes(m - 1 - i), false);
      }
    }
    return best;
  }
};

// Every field is compared exactly, gain included, with no tolerance.
inline void expect_same(const Candidate& a, const Candidate& b) {
  EXPECT_EQ(a.feature, b.feature);
  EXPECT_EQ(a.gain, b.gain);
  EXPECT_EQ(a.condition, b.condition);
  EXPECT_EQ(a.default_left, b.default_left);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
}

}  // namespace kelvara::tree::builder::multi::testing
