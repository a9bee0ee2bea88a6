/*
 * Walks a ShapTree depth-first for one or eight rows at a time, carrying each row's path
 * polynomial as its values at the rule's eight points. Crossing an edge sets the split feature's q
 * value (inverse cover fraction on the row's side, 0 on the other), multiplies the path by 1 + (q
 * - 1) u and divides out any earlier factor of the same feature. When a child's sums return, a
 * formulation turns the change of the edge's integral into a per-feature contribution (Additive)
 * or a main effect plus pair terms (Interaction). q, indexed feature * B + row, is saved on entry
 * and restored on return.
 */
#include "model/shap/walk.hpp"

#include <cmath>

#include "error/invariant.hpp"

namespace kelvara::model {
namespace {

using simd::f32x4;
using simd::fma4;
using simd::splat;

// The rule's points and weights as vectors.
struct Rule8 {
  // Points u and weights w split into two four-lane halves: lanes 0 to 3 in lo and 4 to 7 in hi,
  // as lane and set_lane expect.
  PathValues u;
  PathValues w;
};

KV_INLINE Rule8 load_rule(const QuadratureRule& rule) {
  return {{simd::load4(&rule.points[0]), simd::load4(&rule.points[4])},
          {simd::load4(&rule.weights[0]), simd::load4(&rule.weights[4])}};
}

KV_INLINE bool finite8(const PathValues& p) {
  // x - x is 0 exactly for finite lanes, NaN for infinities and NaN.
  return simd::all4((p.lo - p.lo) == 0.0f) && simd::all4((p.hi - p.hi) == 0.0f);
}

KV_INLINE float lane(const PathValues& p, int k) { return k < 4 ? p.lo[k] : p.hi[k - 4]; }
KV_INLINE void set_lane(PathValues& p, int k, float v) {
  if (k < 4) {
    p.lo[k] = v;
  } else {
    p.hi[k - 4] = v;
  }
}

// ((0 + x_0) + x_1) + ... + x_7: the order is part of the result.
KV_INLINE float ordered_sum(const PathValues& p) {
  float s = 0.0f;
  for (int k = 0; k < 8; ++k) s = s + lane(p, k);
  return s;
}

// x / (1 + x u_k) per point, for x = v - 1 in f32.
KV_INLINE PathValues ratio_terms(const Rule8& r, const PathValues& s, float x) {
  const f32x4 a = splat(x);
  const f32x4 one = splat(1.0f);
  // fma4(u, a, 1) is 1 + a u, so lane k is s_k x / (1 + x u_k).
  return {(s.lo * a) / fma4(r.u.lo, a, one), (s.hi * a) / fma4(r.u.hi, a, one)};
}

// A leaf's sums per point: path value times leaf value times the path's cover product times the
// rule weight.
KV_INLINE PathValues leaf_sums(const Rule8& r, const PathValues& p, float value, float scale) {
  const f32x4 c = splat(value * scale);
  return {(p.lo * c) * r.w.lo, (p.hi * c) * r.w.hi};
}

// Crosses the edge into a child of cover fraction `fraction`: returns the
// child's path values and sets e to the feature's new q value.
KV_INLINE PathValues enter_edge(const Rule8& r, const QuadratureRule& rule, const PathValues& p, double saved,
                                float fraction, bool hot, double& e) {
  // kOffPath in saved marks a feature not yet on this path, so no earlier factor needs dividing
  // out.
  const bool first = saved == kOffPath;
  const float old = static_cast<float>(saved);
  const f32x4 one = splat(1.0f);
  PathValues next;
  // Example: a first hot edge with fraction 0.25 sets e = 4 and multiplies by 1 + 3u; a later hot
  // edge on the same feature with fraction 0.5 sets e = 8, multiplies by 1 + 7u and divides by 1 +
  // 3u.
  if (hot) {
    float ef;
    if (first) {
      ef = 1.0f / fraction;
      e = ef;
    } else {
      const float quotient = old / fraction;
      // If the f32 quotient overflows, e is formed in double instead.
      e = std::isfinite(quotient) ? static_cast<double>(quotient) : saved / static_cast<double>(fraction);
      ef = static_cast<float>(e);
    }
    const f32x4 a = splat(ef - 1.0f);
    next = {p.lo * fma4(r.u.lo, a, one), p.hi * fma4(r.u.hi, a, one)};
  } else {
    // The row does not take this side, so q is 0 and the factor is 1 - u.
    e = 0.0;
    next = {p.lo * (one - r.u.lo), p.hi * (one - r.u.hi)};
  }
  if (first) return next;
  // Divide out the factor of the feature's earlier edge.
  const float b = old - 1.0f;
  // An earlier q of exactly 1 gave the factor 1, leaving nothing to undo.
  if (b == 0.0f) return next;
  const f32x4 bb = splat(b);
  const PathValues den{fma4(r.u.lo, bb, one), fma4(r.u.hi, bb, one)};
  PathValues out{next.lo / den.lo, next.hi / den.hi};
  // Lanes that overflowed in f32 are recomputed in double from the parent path, the new factor and
  // the old one.
  if (finite8(next) && finite8(den)) return out;
  for (int k = 0; k < 8; ++k) {
    if (std::isfinite(lane(next, k)) && std::isfinite(lane(den, k))) continue;
    const double u = rule.points[k];
    const double v =
        (__builtin_fma(e - 1.0, u, 1.0) * static_cast<double>(lane(p, k))) / __builtin_fma(saved - 1.0, u, 1.0);
    set_lane(out, k, static_cast<float>(v));
  }
  return out;
}

// The change of the edge's weighted integral between q0 and e (unweighted).
KV_INLINE float edge_delta(const Rule8& r, const QuadratureRule& rule, const PathValues& s, double e, double q0) {
  float delta = 0.0f;
  // Each term vanishes when its q is 1 and is skipped; the first sum goes through ordered_sum and
  // the second is subtracted lane by lane, a fixed order that fixes the rounding.
  if (e != 1.0) delta = ordered_sum(ratio_terms(r, s, static_cast<float>(e) - 1.0f));
  if (q0 != 1.0) {
    const PathValues t = ratio_terms(r, s, static_cast<float>(q0) - 1.0f);
    for (int k = 0; k < 8; ++k) delta = delta - lane(t, k);
  }
  // A non-finite f32 result is redone entirely in double.
  if (std::isfinite(delta)) return delta;
  float sums[8];
  simd::store4(sums, s.lo);
  simd::store4(sums + 4, s.hi);
  return edge_delta_f64(rule.points, sums, e, q0);
}

KV_INLINE bool goes_left(const ShapNode& node, const std::uint32_t* categories, float x) {
  // NaN marks a missing value, which follows default_left; a categorical split sends category
  // members left.
  if (std::isnan(x)) return node.default_left != 0;
  if (node.is_categorical != 0) {
    return tree::contains_category(
        std::span<const std::uint32_t>(categories + node.cat_begin, node.cat_end - node.cat_begin),
        tree::category_code(x));
  }
  return x < node.threshold;
}

template <std::size_t B>
struct Additive {
  const Rule8& r;
  const QuadratureRule& rule;
  float* acc;
  std::size_t row_stride;

  KV_INLINE void enter(std::uint32_t, const std::array<double, B>&) {}
  KV_INLINE void on_return(std::size_t i, std::uint32_t f, const PathValues& s, double e, double saved) {
    // A feature new to the path starts from q0 = 1; acc is laid out per row with stride
    // row_stride, which is 0 when B is 1.
    const float delta = edge_delta(r, rule, s, e, saved == kOffPath ? 1.0 : saved);
    float& a = acc[i * row_stride + f];
    a = a + delta;
  }
  KV_INLINE void leave(std::uint32_t) {}
};

struct Interaction {
  const Rule8& r;
  const QuadratureRule& rule;
  InteractionScratch& scratch;
  float weight;
  float* main;
  float* block;
  std::size_t stride;

  // Pushes an entry for this edge's feature, chains it to that feature's active entry and shadows
  // that one, so only the innermost edge of each feature takes part in pairs.
  KV_INLINE void enter(std::uint32_t f, const std::array<double, 1>& e) {
    std::uint32_t& active = scratch.active[f];
    if (active != kNoEntry) scratch.entries[active].shadowed = 1;
    scratch.entries.push_back(PathEntry{e[0], f, active, 0});
    active = static_cast<std::uint32_t>(scratch.entries.size() - 1);
  }

  KV_INLINE void on_return(std::size_t, std::uint32_t f, const PathValues& s, double e, double saved) {
    const bool first = saved == kOffPath;
    const double q0 = first ? 1.0 : saved;
    const float delta = edge_delta(r, rule, s, e, q0);
    main[f] = __builtin_fmaf(weight, delta, main[f]);
    const std::vector<PathEntry>& entries = scratch.entries;
    // With only this edge on the path, there is no other feature to pair with.
    if (entries.size() <= 1) return;
    // D_k: the derivative factor of this edge at each point.
    PathValues d = inverse_terms(e);
    if (q0 != 1.0) {
      const PathValues b = inverse_terms(q0);
      d = {d.lo - b.lo, d.hi - b.hi};
    }
    const f32x4 one = splat(1.0f);
    float* row = block + static_cast<std::size_t>(f) * stride;
    // Starts below the top entry, which is this edge's own, and skips shadowed ones; because
    // earlier entries of f are shadowed, only other features' innermost edges are paired, each
    // term landing in row f at that feature's column.
    for (std::size_t j = entries.size() - 1; j-- > 0;) {
      const PathEntry& other = entries[j];
      if (other.shadowed != 0) continue;
      const double k = other.q;
      float l = 0.0f;
      if (k != 1.0) {
        const f32x4 m = splat(static_cast<float>(k) - 1.0f);
        const PathValues t{(d.lo * (s.lo * m)) / fma4(r.u.lo, m, one), (d.hi * (s.hi * m)) / fma4(r.u.hi, m, one)};
        l = ordered_sum(t);
        if (!std::isfinite(l)) {
          double acc = 0.0;
          for (int p = 0; p < 8; ++p) {
            acc += ((static_cast<double>(lane(s, p)) * (k - 1.0)) * static_cast<double>(lane(d, p))) /
                   __builtin_fma(static_cast<double>(rule.points[p]), k - 1.0, 1.0);
          }
          l = static_cast<float>(acc);
        }
      }
      float& cell = row[other.feature];
      cell = __builtin_fmaf(weight, l, cell);
    }
  }

  // (v - 1) / (1 + (v - 1) u_k) per point, in f64 where f32 overflows.
  KV_INLINE PathValues inverse_terms(double v) const {
    const f32x4 a = splat(static_cast<float>(v) - 1.0f);
    const f32x4 one = splat(1.0f);
    PathValues t{a / fma4(a, r.u.lo, one), a / fma4(a, r.u.hi, one)};
    if (finite8(t)) return t;
    for (int k = 0; k < 8; ++k) {
      if (std::isfinite(lane(t, k))) continue;
      set_lane(t, k, static_cast<float>((v - 1.0) / __builtin_fma(v - 1.0, static_cast<double>(rule.points[k]), 1.0)));
    }
    return t;
  }

  KV_INLINE void leave(std::uint32_t f) {
    if (scratch.entries.empty()) error::broken_invariant("return follows a push");
    const PathEntry top = scratch.entries.back();
    scratch.entries.pop_back();
    // Popping makes the feature's previous entry active again and lifts its shadow.
    scratch.active[f] = top.previous;
    if (top.previous != kNoEntry) scratch.entries[top.previous].shadowed = 0;
  }
};

// Settles the edge `frame` is walking once its child's sums are known: the
// formulation's return step per row, then the feature's q values restored.
template <std::size_t B, class Form>
KV_INLINE void finish_edge(const ShapNode* nodes, WalkFrame<B>& frame, const std::array<PathValues, B>& sums, double* q,
                           Form& form) {
  // on_return runs before leave, so an Interaction still has this edge on top of its entries; q is
  // restored from saved for every row before the node moves to its next stage.
  const std::uint32_t f = nodes[frame.node].feature;
  for (std::size_t i = 0; i < B; ++i) {
    form.on_return(i, f, sums[i], frame.e[i], frame.saved[i]);
    q[static_cast<std::size_t>(f) * B + i] = frame.saved[i];
  }
  form.leave(f);
  // After the first child, its sums are kept for the node's total; after the second, the node is
  // ready to be summed and popped.
  if (frame.stage == 0) {
    frame.first_sums = sums;
    frame.stage = 1;
  } else {
    frame.stage = 2;
  }
}

// The walk of B rows from the root: every node's sums are its first child's
// plus its second's; every edge is entered before and settled after its
// child's subtree. `values` holds B values per feature, feature-major.
template <std::size_t B, class Form>
KV_INLINE void run_walk(const ShapTree& tree, const QuadratureRule& rule, const Rule8& r, const float* values,
                        double* q, std::vector<WalkFrame<B>>& frames, Form& form) {
  const ShapNode* nodes = tree.nodes.data();
  // An empty tree or a single leaf has no edges and nothing to attribute.
  if (tree.nodes.empty() || nodes[0].is_leaf()) return;
  const std::uint32_t* categories = tree.categories.data();
  // frames[0 .. depth - 1] are live; slots above are kept for reuse and only
  // their node, stage, path and scale are set on entry (the rest is written
  // before it is read).
  std::size_t depth = 0;
  const auto push = [&frames, &depth](std::uint32_t node) -> WalkFrame<B>& {
    if (depth == frames.size()) frames.emplace_back();
    WalkFrame<B>& f = frames[depth++];
    f.node = node;
    f.stage = 0;
    return f;
  };
  {
    WalkFrame<B>& root = push(0);
    for (std::size_t i = 0; i < B; ++i) {
      root.path[i] = {splat(1.0f), splat(1.0f)};
      root.scale[i] = 1.0f;
    }
  }
  std::array<PathValues, B> sums;
  while (true) {
    WalkFrame<B>& frame = frames[depth - 1];
    const ShapNode& node = nodes[frame.node];
    if (frame.stage == 2) {
      for (std::size_t i = 0; i < B; ++i) {
        // At stage 2, sums holds the second child's subtree; adding the stored first child's sums
        // gives this node's total, which settles the edge from its parent.
        sums[i] = {frame.first_sums[i].lo + sums[i].lo, frame.first_sums[i].hi + sums[i].hi};
      }
      // Popping the root ends the walk; its sums are not needed, since every contribution was
      // added on the way.
      if (--depth == 0) return;
      finish_edge<B>(nodes, frames[depth - 1], sums, q, form);
      continue;
    }
    const std::size_t f = node.feature;
    if (frame.stage == 0) {
      const bool categorical = node.is_categorical != 0;
      for (std::size_t i = 0; i < B; ++i) {
        // first_hot is whether the row's value reaches the first child; the first child is the
        // left one of a numeric split and the right one of a categorical split, hence the
        // comparison with categorical.
        frame.first_hot[i] = goes_left(node, categories, values[f * B + i]) != categorical;
      }
    }
    const bool to_first = frame.stage == 0;
    const std::size_t c = static_cast<std::size_t>(to_first ? node.first_child : node.second_child);
    const float fraction = to_first ? node.first_fraction : node.second_fraction;
    std::array<PathValues, B> child_path;
    std::array<float, B> child_scale;
    for (std::size_t i = 0; i < B; ++i) {
      double& qf = q[f * B + i];
      frame.saved[i] = qf;
      // An edge is hot for a row when it is the side that row's value takes.
      child_path[i] = enter_edge(r, rule, frame.path[i], qf, fraction, frame.first_hot[i] == to_first, frame.e[i]);
      // The cover product of the path so far; for example, fractions 0.7 then 0.3 give 0.21 at
      // depth two.
      child_scale[i] = fraction * frame.scale[i];
      // The feature's q holds this edge's value while its subtree is walked; finish_edge puts the
      // saved value back.
      qf = frame.e[i];
    }
    form.enter(static_cast<std::uint32_t>(f), frame.e);
    const ShapNode& child = nodes[c];
    if (child.is_leaf()) {
      for (std::size_t i = 0; i < B; ++i) sums[i] = leaf_sums(r, child_path[i], child.leaf_value, child_scale[i]);
      finish_edge<B>(nodes, frame, sums, q, form);
      continue;
    }
    WalkFrame<B>& next = push(static_cast<std::uint32_t>(c));  // `frame` may dangle from here on
    next.path = child_path;
    next.scale = child_scale;
  }
}

}  // namespace

// The f64 form of edge_delta: the sum over points of s_k (e - 1) / (1 + (e - 1) u_k), minus the
// same with q0.
float edge_delta_f64(std::span<const float, 8> points, std::span<const float, 8> sums, double e, double q0) {
  const double a = e - 1.0;
  const double b = q0 - 1.0;
  double first = 0.0;
  for (int k = 0; k < 8; ++k) first += (a * sums[k]) / std::fma(a, static_cast<double>(points[k]), 1.0);
  double second = 0.0;
  for (int k = 0; k < 8; ++k) second += (b * sums[k]) / std::fma(b, static_cast<double>(points[k]), 1.0);
  return static_cast<float>(first - second);
}

KV_VECTOR_KERNEL void walk_additive(const ShapTree& tree, const QuadratureRule& rule, std::span<const float> row,
                                    AdditiveScratch<1>& scratch, std::span<float> acc) {
  const Rule8 r = load_rule(rule);
  Additive<1> form{r, rule, acc.data(), 0};
  run_walk<1>(tree, rule, r, row.data(), scratch.q.data(), scratch.frames, form);
}

KV_VECTOR_KERNEL void walk_additive8(const ShapTree& tree, const QuadratureRule& rule, std::span<const float> values,
                                     AdditiveScratch<8>& scratch, std::span<float> acc, std::size_t n_features) {
  const Rule8 r = load_rule(rule);
  Additive<8> form{r, rule, acc.data(), n_features};
  run_walk<8>(tree, rule, r, values.data(), scratch.q.data(), scratch.frames, form);
}

KV_VECTOR_KERNEL void walk_interaction(const ShapTree& tree, const QuadratureRule& rule, std::span<const float> row,
                                       InteractionScratch& scratch, float weight, std::span<float> main,
                                       std::span<float> block, std::size_t stride) {
  const Rule8 r = load_rule(rule);
  Interaction form{r, rule, scratch, weight, main.data(), block.data(), stride};
  run_walk<1>(tree, rule, r, row.data(), scratch.q.data(), scratch.frames, form);
}

}  // namespace kelvara::model
