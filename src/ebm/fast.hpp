// FAST pair ranking (Lou, Caruana, Gehrke and Hooker, "Accurate intelligible
// models with pairwise interactions", KDD 2013, section 4.2): every pair of
// features is scored by the best gain of a four-quadrant split of its
// histogram grid, on the gradients of the fitted main-term model, over the
// gain of not splitting; the best pairs become the EBM's pair terms.
//
//   grid of pair (i, j), (n_i + 1) x (n_j + 1) cells of (G, H):
//
//          col 0  col 1 ... col n_j          after prefix sums, S[a][c] sums the
//   row 0 |  0  |  0  | ... |  0  |          rows with bin_i < a and bin_j < c;
//   row 1 |  0  | b_i=0,b_j=0 ...  |         a cut (a, c) splits the grid into
//    ...                                     Q1 = S[a][c], Q2 = S[a][n_j] - Q1,
//   row n_i                                  Q3 = S[n_i][c] - Q1 and the rest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/quantile.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"

namespace kelvara::ebm {

using FeaturePair = std::array<std::uint32_t, 2>;

// A row's bin in a feature without a value there.
inline constexpr std::uint32_t kMissingBin = 0xFFFFFFFFu;

// Every feature's bin per training row (0 .. bins - 1, or kMissingBin).
struct FeatureBins {
  std::vector<std::vector<std::uint32_t>> bins;  // per feature, one per row
  std::vector<std::uint32_t> counts;             // bins per feature
};

// The bins of every row of `data` under `cuts`, one feature per task.
FeatureBins bin_features(const data::HistCuts& cuts, const data::DMatrix& data);

// Renumbers the bins of a categorical feature by their Newton steps G / (H +
// lambda), ascending in the total order (equal steps by bin), so that a
// threshold on the new numbers separates low-gradient from high-gradient
// categories.
void order_categories(std::span<std::uint32_t> bins, std::uint32_t count, std::span<const GradPair> gradients,
                      double lambda);

// A row of a pair's grid: its bins (a, c) or its cell, and its pair.
struct PairRow {
  std::uint64_t key = 0;  // a, then the cell a x n_j + c
  std::uint32_t c = 0;
  float grad = 0.0f;
  float hess = 0.0f;
};

// One worker's grid of (gradient, hessian) sums and the rows sorted by cell,
// reused from pair to pair.
struct PairGrids {
  std::vector<double> cells;  // (n_i + 1) x (n_j + 1) pairs of sums, interleaved
  std::vector<PairRow> by_column;
  std::vector<PairRow> by_cell;
  std::vector<std::size_t> starts;
};

// The FAST score of features i and j: the best four-quadrant gain minus the
// gain of the whole grid (0 when no cut exists).
double score_pair(const FeatureBins& bins, std::uint32_t i, std::uint32_t j, std::span<const GradPair> gradients,
                  double lambda, PairGrids& grids);

// Every pair's score, in pair order ((0, 1), (0, 2), ..., (1, 2), ...).
std::vector<double> score_pairs(const FeatureBins& bins, std::span<const GradPair> gradients, double lambda);

// The `wanted` best pairs of features (at most every pair), best first, equal
// scores by pair order; cut points from `max_bin`, lambda from `lambda`.
// `cuts`, when given, are those cut points already made for `dtrain` (the
// training's bin index), which the ranking then does not make again.
Result<std::vector<FeaturePair>> fast_pairs(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                            std::span<const GradPair> gradients, std::uint64_t wanted,
                                            const data::HistCuts* cuts = nullptr);

}  // namespace kelvara::ebm
