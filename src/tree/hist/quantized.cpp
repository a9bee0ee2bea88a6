// Reference: Shi et al. 2022, Quantized Training of Gradient Boosting Decision Trees (NeurIPS).
#include "tree/hist/quantized.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "rng/splitmix.hpp"
#include "tree/hist/hist.hpp"
#include "tree/hist/walk.hpp"

namespace kelvara::tree::hist {

namespace {

// Rows per chunk in both of quantize's pool passes over the gradient pairs.
constexpr std::size_t kQuantChunk = 8192;
// "grad_qnt" and "hess_qnt" as big-endian words.
constexpr std::uint64_t kGradSalt = 0x677261645F716E74ULL;
// The two salts are XORed into one seed and then mixed, so the gradient and hessian rounding draws
// come from separate streams.
constexpr std::uint64_t kHessSalt = 0x686573735F716E74ULL;

// Calls fn(i) for every i in [0, n), with grain 1 so each index can be its own TBB task; returns
// once all have run.
void parallel_tasks(std::size_t n, auto&& fn) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) fn(i);
  });
}

// The per-chunk result of quantize's first pass. The defaults are the identities of its join: 0
// for the maxima and true for the constant-hessian AND.
struct Extent {
  float max_grad = 0.0f;
  float max_hess = 0.0f;
  bool constant = true;
};

// Truncation toward zero after adding u away from zero, saturating, NaN to 0,
// clamped to [-limit, limit].
std::int32_t round_part(double x, double u, std::int64_t limit) {
  // A negative limit would give std::clamp a lower bound above its upper one.
  if (limit < 0) error::broken_invariant("quantisation clamp bounds cross");
  if (std::isnan(x)) return 0;
  // With u = 0.5 this rounds half away from zero: 2.3 gives trunc(2.8) = 2, 2.5 gives 3, and -2.6
  // gives trunc(-3.1) = -3.
  const double v = std::trunc(x >= 0.0 ? x + u : x - u);
  std::int64_t q = 0;
  // Saturating before the cast keeps infinite or huge values out of an out-of-range conversion;
  // the clamp below then cuts them to ±limit.
  if (v >= 2147483647.0) {
    q = std::numeric_limits<std::int32_t>::max();
  } else if (v <= -2147483648.0) {
    q = std::numeric_limits<std::int32_t>::min();
  } else {
    q = static_cast<std::int64_t>(v);
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(q, -limit, limit));
}

// A zero or non-finite step gives scale 0, so every part is rounded from 0.
double scale_of(double step) { return step > 0.0 && std::isfinite(step) ? 1.0 / step : 0.0; }

// Builds one histogram on the calling thread, with cells value-initialised to zero; narrow cells
// take the walk directly, and wider ones go through accumulate_narrow.
template <class Cell>
std::vector<Cell> serial_build(const QuantizedGradients& q, const data::GHistIndex& index,
                               std::span<const std::uint32_t> rows) {
  std::vector<Cell> hist(index.cuts.total_bins());
  if constexpr (std::is_same_v<Cell, Packed16>) {
    walk::accumulate(index, rows, std::span<const Packed16>(q.packed), std::span<Packed16>(hist));
  } else {
    q.accumulate_narrow(index, rows, std::span<Cell>(hist));
  }
  return hist;
}

// Width 0, 1 and anything else map to Packed16, Packed32 and Packed64, the same order as the
// QuantHistogram alternatives.
QuantHistogram serial_of_width(std::size_t width, const QuantizedGradients& q, const data::GHistIndex& index,
                               std::span<const std::uint32_t> rows) {
  if (width == 0) return serial_build<Packed16>(q, index, rows);
  if (width == 1) return serial_build<Packed32>(q, index, rows);
  return serial_build<Packed64>(q, index, rows);
}

// Feature groups of a dense feature-major copy (four features each, the last
// one to four) added straight into cells of the result width, each row's pair
// widened once per pass: integer sums are exact, so no order or scratch is
// needed. Groups are split among at most `threads` tasks.
template <class Cell>
std::vector<Cell> by_columns(const QuantizedGradients& q, const data::GHistIndex& index,
                             std::span<const std::uint32_t> rows, bool run, std::size_t threads) {
  std::vector<Cell> hist(index.cuts.total_bins());
  const std::uint64_t nf = index.n_features;
  const std::size_t groups = (nf + 3) / 4;
  // With no features, groups is 0 and max(groups, 1) still yields one task.
  const std::size_t tasks = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(groups, 1));
  walk::detail::visit_columns(walk::dense_columns(index), [&](const auto& copy) {
    // Example: 10 groups over 4 tasks gives group ranges 0..2, 2..5, 5..7 and 7..10, so task 1
    // takes features 8..20. Ranges are disjoint, so tasks never write the same cell.
    const auto task = [&](std::size_t t) {
      const std::uint64_t fb = 4 * (t * groups / tasks),
                          fe = std::min<std::uint64_t>(nf, 4 * ((t + 1) * groups / tasks));
      walk::detail::column_passes(copy, index.n_rows, fb, fe, rows, run, q.packed.data(), hist.data());
    };
    if (tasks == 1) return task(0);
    parallel_tasks(tasks, task);
  });
  return hist;
}

// Row-chunk path: one partial per chunk, in the narrowest width its rows
// need, added into the result in chunk order.
template <class Cell, class Partial>
std::vector<Cell> reduce_chunks(const std::vector<QuantHistogram>& partials, std::size_t n_bins) {
  std::vector<Cell> hist(n_bins);
  // Each task owns a run of kCombineCells cells and adds every partial into it in chunk order;
  // integer sums make the order irrelevant to the result.
  parallel_tasks(pool::chunk_count(n_bins, kCombineCells), [&](std::size_t c) {
    const std::size_t b = c * kCombineCells, e = std::min(n_bins, b + kCombineCells);
    for (const auto& p : partials) {
      // Every partial was built at one partial_width, so all hold the same alternative and
      // std::get matches.
      const auto& cells = std::get<std::vector<Partial>>(p);
      for (std::size_t i = b; i < e; ++i) hist[i].v += widen<Cell>(cells[i]).v;
    }
  });
  return hist;
}

template <class Cell>
std::vector<Cell> reduce_to(std::size_t partial_width, const std::vector<QuantHistogram>& partials,
                            std::size_t n_bins) {
  // Dispatches on the partials' width. A partial covers no more rows than the whole list, so its
  // width never exceeds the result's, and the other combinations report a broken invariant.
  if (partial_width == 0) return reduce_chunks<Cell, Packed16>(partials, n_bins);
  if constexpr (std::is_same_v<Cell, Packed16>) {
    error::broken_invariant("a partial histogram is never wider than its result");
  } else {
    if (partial_width == 1) return reduce_chunks<Cell, Packed32>(partials, n_bins);
    if constexpr (std::is_same_v<Cell, Packed64>) return reduce_chunks<Cell, Packed64>(partials, n_bins);
    error::broken_invariant("a partial histogram is never wider than its result");
  }
}

}  // namespace

// The product is taken in 128 bits so it cannot overflow. Example: bound 127 and 200 rows give
// 25400 < 2^15, so width 0; 300 rows give 38100, so width 1. The limits 2^15 and 2^31 are the
// signed halves of 32- and 64-bit cells.
std::size_t quant_width(std::uint64_t bound, std::uint64_t rows) {
  const unsigned __int128 total = static_cast<unsigned __int128>(bound) * rows;
  if (total < (1u << 15)) return 0;
  if (total < (static_cast<unsigned __int128>(1) << 31)) return 1;
  return 2;
}

QuantizedGradients QuantizedGradients::quantize(std::span<const GradPair> gpair, std::uint64_t bins,
                                                bool stochastic_rounding, std::uint64_t seed) {
  const std::size_t n = gpair.size();
  // The constant-hessian test compares every pair against row 0; empty input uses 0.
  const float first_hess = n == 0 ? 0.0f : gpair[0].hess;
  // Maxima and the constant-hessian test join in any order to the same answer.
  const auto parts = pool::map_chunks<Extent>(n, kQuantChunk, 2 * kQuantChunk, [&](std::size_t b, std::size_t e) {
    Extent x;
    for (std::size_t i = b; i < e; ++i) {
      const float ag = std::fabs(gpair[i].grad), ah = std::fabs(gpair[i].hess);
      if (ag > x.max_grad) x.max_grad = ag;  // NaN compares false: ignored
      if (ah > x.max_hess) x.max_hess = ah;
      x.constant = x.constant && gpair[i].hess == first_hess;
    }
    return x;
  });
  // Empty input leaves max 0 on both parts and constant true.
  Extent all;
  for (const auto& x : parts) {
    all.max_grad = std::max(all.max_grad, x.max_grad);
    all.max_hess = std::max(all.max_hess, x.max_hess);
    all.constant = all.constant && x.constant;
  }
  // Example with bins 256: half is 128, so a gradient of magnitude max_grad maps to about ±128 and
  // a hessian of max_hess to about 256. The denorm_min floor keeps a step positive when the
  // division underflows.
  const std::uint64_t half = bins / 2;
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  const float grad_step = all.max_grad > 0.0f ? std::max(all.max_grad / static_cast<float>(half), kTiny) : 0.0f;
  // With constant hessians the step is that shared value and every hessian part is 1, so a cell's
  // hessian part counts its rows and dequantises to count × first_hess.
  const float hess_step = all.constant          ? first_hess
                          : all.max_hess > 0.0f ? std::max(all.max_hess / static_cast<float>(bins), kTiny)
                                                : 0.0f;
  QuantizedGradients q;
  q.grad_step = static_cast<double>(grad_step);
  q.hess_step = static_cast<double>(hess_step);
  // Gradient parts are clamped to ±half. Hessian parts are 1 in the constant case and clamped to
  // ±bins otherwise, so bound covers every part either way.
  q.bound = all.constant ? std::max<std::uint64_t>(half, 1) : bins;
  const double grad_scale = scale_of(q.grad_step), hess_scale = scale_of(q.hess_step);
  const std::uint64_t seed_g = rng::mix64(seed ^ kGradSalt), seed_h = rng::mix64(seed ^ kHessSalt);
  q.packed.resize(n);
  pool::for_chunks(n, kQuantChunk, 2 * kQuantChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      // Draw k is the (k+1)-th SplitMix64 output: no earlier draw needed.
      const std::uint64_t step = (static_cast<std::uint64_t>(k) + 1) * rng::kGamma;
      const double ug = stochastic_rounding ? rng::unit_f64(rng::mix64(seed_g + step)) : 0.5;
      const double uh = stochastic_rounding ? rng::unit_f64(rng::mix64(seed_h + step)) : 0.5;
      const std::int32_t qg =
          round_part(static_cast<double>(gpair[k].grad) * grad_scale, ug, static_cast<std::int64_t>(half));
      const std::int32_t qh = all.constant ? 1
                                           : round_part(static_cast<double>(gpair[k].hess) * hess_scale, uh,
                                                        static_cast<std::int64_t>(bins));
      // Example: qg 3 and qh -2 give 196606. Decoding reads the low 16 bits as int16, giving -2,
      // then (196606 + 2) >> 16 = 3.
      q.packed[k] = Packed16{qg * 65536 + qh};
    }
  });
  return q;
}

template <class Wide>
void QuantizedGradients::accumulate_narrow(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                           std::span<Wide> hist) const {
  // Pieces this short keep every 16-bit part sum in range.
  const std::size_t piece = bound == 0 ? rows.size() + 1 : static_cast<std::size_t>(32767 / bound);
  // Example: bound 256 gives pieces of 127 rows, and 127 × 256 = 32512 fits a signed 16-bit part.
  // A bound above 32767 makes the piece 0.
  if (piece == 0) error::broken_invariant("chunk size must be non-zero");
  const std::span<const Packed16> values(packed);
  // A list no longer than one piece is added straight into the wide cells, with no scratch.
  if (rows.size() <= piece) {
    walk::accumulate(index, rows, values, hist);
    return;
  }
  const bool run = walk::consecutive(rows);
  // The column path needs a dense feature-major copy and a list that is either consecutive or
  // accepted by dense_list.
  if (walk::dense_columns(index) && (run || walk::dense_list(rows, index.n_rows))) {
    // Columns stream best unbroken: each row's pair is widened once per pass
    // and added to the wide cells directly, with no scratch pieces.
    walk::check_rows(rows, packed.size(), index.n_rows);
    walk::detail::visit_columns(walk::dense_columns(index), [&](const auto& copy) {
      walk::detail::column_passes(copy, index.n_rows, 0, index.n_features, rows, run, packed.data(), hist.data());
    });
    return;
  }
  if (index.is_compact()) {
    // A sparse list over compact rows: each row's pair is widened as it is
    // added to the wide cells, which its sums cannot overflow; no scratch.
    walk::check_rows(rows, packed.size(), index.n_rows);
    walk::detail::byte_rows(walk::ByteRows::of(index), rows, run, 0, index.n_features, packed.data(), hist.data());
    return;
  }

  // Each piece is summed into the 16-bit scratch from zero, widened into the result, and reset.
  // Every piece therefore costs a pass over all cells.
  std::vector<Packed16> scratch(hist.size());
  for (std::size_t b = 0; b < rows.size(); b += piece) {
    const std::size_t e = std::min(rows.size(), b + piece);
    walk::accumulate(index, rows.subspan(b, e - b), values, std::span<Packed16>(scratch));
    for (std::size_t i = 0; i < scratch.size(); ++i) {
      hist[i].v += widen<Wide>(scratch[i]).v;
      scratch[i] = Packed16{};
    }
  }
}

// Explicit instantiations for the two wide widths, since the template is defined in this file.
template void QuantizedGradients::accumulate_narrow<Packed32>(const data::GHistIndex&, std::span<const std::uint32_t>,
                                                              std::span<Packed32>) const;
template void QuantizedGradients::accumulate_narrow<Packed64>(const data::GHistIndex&, std::span<const std::uint32_t>,
                                                              std::span<Packed64>) const;

QuantHistogram QuantizedGradients::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows) const {
  const std::size_t n = rows.size();
  // The result width comes from the whole list's row count, so it bounds every cell's sums.
  const std::size_t width = quant_width(bound, n);
  const std::size_t threads = pool::current_threads();
  if (n < kSerialRows || threads <= 1) return serial_of_width(width, *this, index, rows);
  const std::size_t groups = (index.n_features + 3) / 4;
  // Feature groups are taken only when there are at least as many groups as threads, so every task
  // gets work.
  if (walk::dense_columns(index) && groups >= threads) {
    const bool run = walk::consecutive(rows);
    if (run || walk::dense_list(rows, index.n_rows)) {
      walk::check_rows(rows, packed.size(), index.n_rows);
      if (width == 0) return by_columns<Packed16>(*this, index, rows, run, threads);
      if (width == 1) return by_columns<Packed32>(*this, index, rows, run, threads);
      return by_columns<Packed64>(*this, index, rows, run, threads);
    }
  }
  // Here n is at least kSerialRows, so n / kBlockRows is at least 2, and threads is above 1.
  // Example: 10000 rows on 8 threads give 2 chunks of 5000.
  const std::size_t chunks = std::min(n / kBlockRows, threads);
  const std::size_t per = (n + chunks - 1) / chunks;
  // Partials need only the width of a chunk's rows, which is often narrower than the result's.
  const std::size_t partial_width = quant_width(bound, per);
  std::vector<QuantHistogram> partials(chunks);
  parallel_tasks(chunks, [&](std::size_t c) {
    const std::size_t b = c * per, e = std::min(n, b + per);
    // Each chunk writes only its own slot and builds its own full-length histogram.
    partials[c] = serial_of_width(partial_width, *this, index, rows.subspan(b, e - b));
  });
  const std::size_t n_bins = index.cuts.total_bins();
  if (width == 0) return reduce_to<Packed16>(partial_width, partials, n_bins);
  if (width == 1) return reduce_to<Packed32>(partial_width, partials, n_bins);
  return reduce_to<Packed64>(partial_width, partials, n_bins);
}

// Every cell is decoded into its integer parts and scaled back by the steps; out is cleared first,
// so it ends with one entry per cell.
void dequantize_into(const QuantHistogram& hist, std::vector<GradStats>& out, double grad_step, double hess_step) {
  out.clear();
  std::visit(
      [&](const auto& cells) {
        out.reserve(cells.size());
        for (const auto& c : cells) {
          const auto [g, h] = decode(c);
          out.push_back({grad_step * static_cast<double>(g), hess_step * static_cast<double>(h)});
        }
      },
      hist);
}

QuantHistogram subtract(const QuantHistogram& parent, const QuantHistogram& child) {
  return std::visit(
      [](const auto& p, const auto& c) -> QuantHistogram {
        using P = typename std::decay_t<decltype(p)>::value_type;
        using C = typename std::decay_t<decltype(c)>::value_type;
        using W = std::conditional_t<(sizeof(P) >= sizeof(C)), P, C>;
        if (p.size() != c.size()) error::broken_invariant("histograms of one index have one length");
        std::vector<W> out(p.size());
        // Both sides are widened to W before subtracting, so each part's difference is taken in
        // the wider encoding.
        for (std::size_t i = 0; i < p.size(); ++i) out[i].v = widen<W>(p[i]).v - widen<W>(c[i]).v;
        return out;
      },
      parent, child);
}

}  // namespace kelvara::tree::hist
