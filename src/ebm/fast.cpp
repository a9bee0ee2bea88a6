/*
 * Ranks feature pairs for pair terms. bin_features maps every row to one bin per feature, and
 * order_categories renumbers categorical bins by Newton step so that thresholds on them group
 * similar categories. score_pairs scores each pair i < j through score_pair, which counting-sorts
 * the rows by grid cell, builds 2-D prefix sums of gradient and hessian, and compares the best
 * four-quadrant gain with the unsplit gain. fast_pairs runs these steps, reusing the given cuts or
 * building its own, then keeps the best scores and maps each pair index back to (i, j). Features
 * and pairs are processed in parallel when the pool has more than one thread, and each worker has
 * its own PairGrids scratch.
 */
#include "ebm/fast.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>

#include "error/alloc.hpp"
#include "pool/pool.hpp"

namespace kelvara::ebm {
namespace {

// The IEEE total order of 64-bit floats as signed integers (-0 before +0).
std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // For a negative value, bits >> 63 is all ones, and the unsigned shift turns it into every bit
  // but the sign. XOR then reverses the order of negatives, while positives keep their bits. For
  // example, -0.0 (bits INT64_MIN) becomes -1, just below +0.0's key of 0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// G^2 / (H + lambda), or 0 when H + lambda is not positive.
double gain(double g, double h, double lambda) {
  const double d = h + lambda;
  return d > 0.0 ? g * g / d : 0.0;
}

// Two lanes of doubles; each lane computes as the scalar code does.
typedef double v2 __attribute__((vector_size(16)));
inline v2 load2(const double* p) {
  v2 v;
  // memcpy makes no assumption about alignment, since the grid's pairs can start at any double.
  std::memcpy(&v, p, sizeof v);
  return v;
}
// gain() in each lane: G^2 / (H + lambda) where H + lambda > 0, else 0.
inline v2 gain2(v2 g, v2 h, v2 lambda) {
  const v2 d = h + lambda;
  const v2 q = g * g / d;
  // The lane-wise comparison yields a mask that picks q or 0. q is still computed in lanes where d
  // <= 0, but there it is discarded.
  return d > v2{0.0, 0.0} ? q : v2{0.0, 0.0};
}

// Pairs scored per task: enough rows of work to outweigh a task.
constexpr std::size_t kPairsPerTask = 4;

}  // namespace

FeatureBins bin_features(const data::HistCuts& cuts, const data::DMatrix& data) {
  const std::uint64_t n_features = data.n_cols();
  const std::uint64_t n_rows = data.n_rows();
  FeatureBins out;
  // Both outer vectors are sized before the parallel loop, so each task writes only its own
  // feature's entries and nothing reallocates.
  out.bins.resize(n_features);
  out.counts.resize(n_features);
  const auto one = [&](std::uint64_t f) {
    const std::uint32_t first = cuts.cut_ptrs[f];
    const std::uint32_t count = cuts.n_bins(f);
    out.counts[f] = count;
    std::vector<std::uint32_t>& bins = out.bins[f];
    bins.resize(n_rows);
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      // Rows without a value and rows holding NaN both get kMissingBin.
      const std::optional<float> v = data.get(r, f);
      std::uint32_t b = kMissingBin;
      if (v && !std::isnan(*v)) {
        // bin_of returns a bin over all features; subtracting the feature's first cut pointer
        // makes it local to f.
        b = cuts.bin_of(f, *v) - first;
        if (b >= count) b = kMissingBin;  // a feature without cut points has no bins
      }
      bins[r] = b;
    }
  };
  if (n_features > 1 && pool::current_threads() > 1) {
    tbb::parallel_for(std::uint64_t{0}, n_features, one);
  } else {
    for (std::uint64_t f = 0; f < n_features; ++f) one(f);
  }
  return out;
}

void order_categories(std::span<std::uint32_t> bins, std::uint32_t count, std::span<const GradPair> gradients,
                      double lambda) {
  std::vector<double> g(count, 0.0), h(count, 0.0);
  // Only rows present in both spans are summed, but every bin, whatever its row, is renumbered
  // below.
  const std::size_t n = std::min(bins.size(), gradients.size());
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t b = bins[r];
    if (b == kMissingBin) continue;
    g[b] += gradients[r].grad;
    h[b] += gradients[r].hess;
  }
  std::vector<std::int64_t> key(count);
  for (std::uint32_t c = 0; c < count; ++c) {
    const double d = h[c] + lambda;
    // Equal-step categories get equal integer keys, and the stable sort leaves them in bin order.
    // A bin with H + lambda <= 0 gets step 0.
    key[c] = total_key(d > 0.0 ? g[c] / d : 0.0);
  }
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return key[a] < key[b]; });
  std::vector<std::uint32_t> position(count);
  // position inverts the sorted order. For example, steps (0.5, -1, 0) give order {1, 2, 0}, so
  // bins 1, 2 and 0 become 0, 1 and 2.
  for (std::uint32_t p = 0; p < count; ++p) position[order[p]] = p;
  for (std::uint32_t& b : bins) {
    if (b != kMissingBin) b = position[b];
  }
}

namespace {

// The grid of prefix sums: (n_i + 1) x (n_j + 1) cells of (gradient, hessian).
struct PrefixGrid {
  double* s;
  std::size_t width;
  // Cell (a, c) starts at its pair of doubles: the gradient at [0] and the hessian at [1]. width
  // is n_j + 1.
  double* at(std::size_t a, std::size_t c) const { return s + (a * width + c) * 2; }
};

// The rows of every cell, cell by cell, each cell's in row order, into
// grids.by_cell: counted by column, then stably by row of the grid. Returns
// the number of rows with both bins present.
inline std::size_t sort_by_cell(const std::vector<std::uint32_t>& bi, const std::vector<std::uint32_t>& bj,
                                std::size_t n, std::size_t ni, std::size_t nj, std::span<const GradPair> gradients,
                                PairGrids& grids) {
  std::vector<std::size_t>& starts = grids.starts;
  std::vector<PairRow>& by_column = grids.by_column;
  std::vector<PairRow>& by_cell = grids.by_cell;
  // One array of starts serves both passes, so it is sized for the larger axis.
  starts.assign(std::max(ni, nj) + 1, 0);
  std::size_t m = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (bi[r] == kMissingBin || bj[r] == kMissingBin) continue;
    // Counts go one slot up, so that the running sum below turns starts[c] into column c's first
    // slot.
    ++starts[bj[r] + 1];
    ++m;
  }
  for (std::size_t c = 1; c <= nj; ++c) starts[c] += starts[c - 1];
  by_column.resize(m);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t a = bi[r], c = bj[r];
    if (a == kMissingBin || c == kMissingBin) continue;
    // Scattering advances starts[c], so the counts are rebuilt before the second pass. The key
    // here is bin a.
    by_column[starts[c]++] = PairRow{a, c, gradients[r].grad, gradients[r].hess};
  }
  // The second pass indexes only by a, so only the first ni + 1 entries need clearing.
  std::fill(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(ni + 1), std::size_t{0});
  for (const PairRow& row : by_column) ++starts[row.key + 1];
  for (std::size_t a = 1; a <= ni; ++a) starts[a] += starts[a - 1];
  by_cell.resize(m);
  for (const PairRow& row : by_column) {
    // This pass is stable over the column-sorted rows, so by_cell ascends by key a*nj + c, with
    // each cell's rows in source order. For example, rows (1,0), (0,1), (0,0) with nj = 2 give
    // keys 0, 1, 2 for (0,0), (0,1), (1,0).
    by_cell[starts[row.key]++] = PairRow{row.key * nj + row.c, row.c, row.grad, row.hess};
  }
  return m;
}

// Inclusive prefix sums over both axes, gradient and hessian alike: row 0
// and column 0 are zero, and each cell is its rows' sums (from 0, in row
// order) plus up + left - diagonal. Every cell is written once, so the grid
// needs no clearing.
inline void prefix_sums(const std::vector<PairRow>& by_cell, std::size_t m, std::size_t ni, std::size_t nj,
                        const PrefixGrid& grid) {
  // Zeroes row 0: width cells of two doubles each.
  std::fill(grid.s, grid.s + grid.width * 2, 0.0);
  std::size_t k = 0;
  for (std::size_t a = 1; a <= ni; ++a) {
    double* x = grid.at(a, 0);
    x[0] = x[1] = 0.0;
    for (std::size_t c = 1; c <= nj; ++c) {
      // Cells are visited in ascending key order, the same order as by_cell, so k only moves
      // forward: the pass costs m + ni*nj steps.
      const std::uint64_t cell = (a - 1) * nj + (c - 1);
      double g = 0.0, h = 0.0;
      for (; k < m && by_cell[k].key == cell; ++k) {
        g += by_cell[k].grad;
        h += by_cell[k].hess;
      }
      x = grid.at(a, c);
      const double* up = grid.at(a - 1, c);
      const double* left = grid.at(a, c - 1);
      const double* diag = grid.at(a - 1, c - 1);
      x[0] = g + (up[0] + left[0] - diag[0]);
      x[1] = h + (up[1] + left[1] - diag[1]);
    }
  }
}

// The best four-quadrant gain over every cut (a, c) of the grid, at least
// `parent`; cuts c and c + 1 side by side, each lane the scalar expression
// below; the best split is the largest of them all, in whatever order.
inline double best_quadrants(const PrefixGrid& grid, std::size_t ni, std::size_t nj, double lambda, double parent) {
  // The whole grid's sums, S[ni][nj]. The loops run only over interior cuts, with a < ni and c <
  // nj.
  const double* total = grid.at(ni, nj);
  const double gt = total[0], ht = total[1];
  double best = parent;
  const v2 lam = {lambda, lambda}, vgt = {gt, gt}, vht = {ht, ht};
  v2 best2 = {parent, parent};
  for (std::size_t a = 1; a < ni; ++a) {
    const double* row_end = grid.at(a, nj);  // S[a][n_j]
    const v2 rg = {row_end[0], row_end[0]}, rh = {row_end[1], row_end[1]};
    std::size_t c = 1;
    // Cuts go in pairs while both c and c + 1 are below nj. An odd last cut falls to the scalar
    // loop. For example, nj = 2 leaves only c = 1, which is scored in scalar.
    for (; c + 1 < nj; c += 2) {
      const v2 s0 = load2(grid.at(a, c)), s1 = load2(grid.at(a, c + 1));
      const v2 e0 = load2(grid.at(ni, c)), e1 = load2(grid.at(ni, c + 1));  // S[n_i][c]
      // Deinterleaves the two (g, h) pairs into a gradient vector and a hessian vector for cuts c
      // and c + 1.
      const v2 g1 = __builtin_shufflevector(s0, s1, 0, 2), h1 = __builtin_shufflevector(s0, s1, 1, 3);
      const v2 cg = __builtin_shufflevector(e0, e1, 0, 2), ch = __builtin_shufflevector(e0, e1, 1, 3);
      const v2 g2 = rg - g1, h2 = rh - h1;
      const v2 g3 = cg - g1, h3 = ch - h1;
      // The fourth quadrant is the total minus the row strip and the column strip, plus Q1, which
      // both strips subtracted.
      const v2 g4 = vgt - rg - cg + g1;
      const v2 h4 = vht - rh - ch + h1;
      const v2 split = gain2(g1, h1, lam) + gain2(g2, h2, lam) + gain2(g3, h3, lam) + gain2(g4, h4, lam);
      best2 = split > best2 ? split : best2;
    }
    for (; c < nj; ++c) {
      const double* q1 = grid.at(a, c);
      const double* col_end = grid.at(ni, c);  // S[n_i][c]
      const double g2 = row_end[0] - q1[0], h2 = row_end[1] - q1[1];
      const double g3 = col_end[0] - q1[0], h3 = col_end[1] - q1[1];
      const double g4 = gt - row_end[0] - col_end[0] + q1[0];
      const double h4 = ht - row_end[1] - col_end[1] + q1[1];
      const double split =
          gain(q1[0], q1[1], lambda) + gain(g2, h2, lambda) + gain(g3, h3, lambda) + gain(g4, h4, lambda);
      if (split > best) best = split;
    }
  }
  // The two lanes and the scalar best are merged only here. Equal maxima give the same value in
  // any order.
  if (best2[0] > best) best = best2[0];
  if (best2[1] > best) best = best2[1];
  return best;
}

}  // namespace

double score_pair(const FeatureBins& bins, std::uint32_t i, std::uint32_t j, std::span<const GradPair> gradients,
                  double lambda, PairGrids& grids) {
  const std::size_t ni = bins.counts[i], nj = bins.counts[j];
  const std::size_t width = nj + 1;
  const std::vector<std::uint32_t>& bi = bins.bins[i];
  const std::vector<std::uint32_t>& bj = bins.bins[j];
  // Only rows present in all three arrays are used.
  const std::size_t n = std::min({bi.size(), bj.size(), gradients.size()});
  const std::size_t m = sort_by_cell(bi, bj, n, ni, nj, gradients, grids);
  // resize keeps the capacity of earlier pairs, so a worker reuses one buffer.
  grids.cells.resize((ni + 1) * width * 2);
  const PrefixGrid grid{grids.cells.data(), width};
  prefix_sums(grids.by_cell, m, ni, nj, grid);
  const double* total = grid.at(ni, nj);
  const double parent = gain(total[0], total[1], lambda);
  // With a single bin on either axis there is no interior cut, and the score is 0. Since best
  // starts at parent and only grows, the score is never negative.
  const double best = ni > 1 && nj > 1 ? best_quadrants(grid, ni, nj, lambda, parent) : parent;
  return best - parent;
}

std::vector<double> score_pairs(const FeatureBins& bins, std::span<const GradPair> gradients, double lambda) {
  const auto n = static_cast<std::uint32_t>(bins.counts.size());
  std::vector<FeaturePair> pairs;
  // n features give n(n-1)/2 pairs. For example, 4 features give 6.
  if (n >= 2) pairs.reserve(std::size_t{n} * (n - 1) / 2);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t j = i + 1; j < n; ++j) pairs.push_back({i, j});
  }
  std::vector<double> scores(pairs.size());
  if (pairs.size() > 1 && pool::current_threads() > 1) {
    // Each thread gets its own PairGrids. Every score is written at its pair index, so the result
    // does not depend on scheduling.
    tbb::enumerable_thread_specific<PairGrids> scratch;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pairs.size(), kPairsPerTask),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        PairGrids& grids = scratch.local();
                        for (std::size_t p = range.begin(); p != range.end(); ++p) {
                          scores[p] = score_pair(bins, pairs[p][0], pairs[p][1], gradients, lambda, grids);
                        }
                      });
  } else {
    PairGrids grids;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      scores[p] = score_pair(bins, pairs[p][0], pairs[p][1], gradients, lambda, grids);
    }
  }
  return scores;
}

Result<std::vector<FeaturePair>> fast_pairs(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                            std::span<const GradPair> gradients, std::uint64_t wanted,
                                            const data::HistCuts* made) try {
  const auto n = static_cast<std::uint32_t>(dtrain.n_cols());
  // Fewer than two features, or no pairs wanted, returns an empty list before any cuts or bins are
  // made.
  if (n < 2 || wanted == 0) return std::vector<FeaturePair>{};
  std::optional<data::HistCuts> own;
  if (made == nullptr) own.emplace(KV_TRY(data::HistCuts::from_dmatrix(dtrain, params.max_bin)));
  const data::HistCuts& cuts = made != nullptr ? *made : *own;
  FeatureBins bins = bin_features(cuts, dtrain);
  for (std::uint32_t f = 0; f < n; ++f) {
    // Categorical bins are renumbered in this copy before scoring, so each threshold cut separates
    // categories by Newton step.
    if (cuts.categorical(f)) order_categories(bins.bins[f], bins.counts[f], gradients, params.lambda);
  }
  const std::vector<double> scores = score_pairs(bins, gradients, params.lambda);
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, order.size()));
  const auto better = [&](std::size_t a, std::size_t b) {
    const std::int64_t ka = total_key(scores[a]), kb = total_key(scores[b]);
    return ka != kb ? ka > kb : a < b;
  };
  // Only the first `take` positions are sorted. The rest stay in unspecified order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(), better);
  // Pair number p -> (i, j): walk the rows of the triangle.
  std::vector<std::size_t> row_start(n, 0);
  // row_start[i] counts the pairs before first index i; row i - 1 holds n - i pairs. For example,
  // n = 4 gives {0, 3, 5, 6}, so p = 4 finds i = 1 and j = 1 + 1 + (4 - 3) = 3, which is pair (1,
  // 3).
  for (std::uint32_t i = 1; i < n; ++i) row_start[i] = row_start[i - 1] + (n - i);
  std::vector<FeaturePair> out;
  out.reserve(take);
  for (std::size_t k = 0; k < take; ++k) {
    const std::size_t p = order[k];
    const auto i =
        static_cast<std::uint32_t>(std::upper_bound(row_start.begin(), row_start.end(), p) - row_start.begin() - 1);
    out.push_back({i, static_cast<std::uint32_t>(i + 1 + (p - row_start[i]))});
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::ebm
