// The joint fit of one Boulevard EBM round: the round's term trees are grown
// apart, then their leaf values are set together to the ridge regression of
// the round's residual e on all of the round's centred leaf indicators,
//
//   beta = (L^T L + lambda I)^-1 L^T e,   L = (I - 11^T / N) Z,
//
// Z the N x D indicators of the D leaves of all the round's trees (row i has
// a one in each tree's column of the leaf it reaches). The round is then the
// symmetric map P = L (L^T L + lambda I)^-1 L^T of its residual, so terms that
// share a signal share it whatever their order (backfitting to convergence,
// Hastie and Tibshirani, "Generalized Additive Models", 1990, section 4.3,
// with a ridge). Training, honest refits and the inference's kernel all
// build P through these functions, so they agree bit for bit.
//
//   rows x trees leaf numbers          leaf sums (D = 7 here)
//   row 0: [ 1 | 4 | 6 ]               tree 0: leaves 0 1 2
//   row 1: [ 0 | 3 | 6 ]               tree 1: leaves 3 4
//   ...                                tree 2: leaves 5 6
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "pool/stop.hpp"
#include "tree/regtree.hpp"

namespace kelvara::ebm {

// Per node of `tree`, its number among the tree's leaves in node order, or
// kNotLeaf for a split: how a round numbers each tree's leaves.
inline constexpr std::uint32_t kNotLeaf = 0xFFFFFFFFu;
std::vector<std::uint32_t> leaf_numbers(const tree::RegTree& tree);

// Per row, the leaf it reaches in each of a round's trees, numbered across
// the round: rows x trees, row-major; tree k's leaves are offsets[k] ..
// offsets[k + 1] - 1 and offsets.back() is D.
struct RoundRows {
  std::span<const std::uint32_t> leaves;
  std::span<const std::size_t> offsets;

  std::size_t trees() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::size_t n_leaves() const { return offsets.empty() ? 0 : offsets.back(); }
  std::size_t rows() const { return trees() == 0 ? 0 : leaves.size() / trees(); }
};

// The round's uncentred sums over its rows: Z^T Z (D x D, both triangles),
// the leaf counts Z^T 1 and, when residuals are given, Z^T e and 1^T e. The
// counts are whole numbers, summed exactly in any order; the residual sums
// join fixed row chunks in order. `stop` is asked before each chunk.
struct LeafSums {
  std::vector<double> gram;
  std::vector<double> counts;
  std::vector<double> residuals;  // empty without residuals
  double total = 0.0;
};

Result<LeafSums> leaf_sums(const RoundRows& rows, std::span<const double> residuals = {},
                           const pool::StopCheck& stop = {});

// A factor of H = G + lambda I, G = L^T L = Z^T Z - n n^T / N. With lambda > 0
// H is positive definite and factors as it stands; at lambda = 0 (or when
// rounding defeats that) greedy pivoting keeps the leaves whose columns are
// independent, which leaves P, the projection onto the columns' span,
// unchanged.
class RoundRidge {
 public:
  static Result<RoundRidge> make(const LeafSums& sums, std::size_t n_rows, double lambda);

  // beta for the residual sums of `sums`; 0 for the leaves left out.
  std::vector<double> coefficients(const LeafSums& sums) const;
  // The inverse that P and the trees' values read, D x D row-major. Each
  // tree's leaves together (and any leaves whose columns depend on others')
  // are directions L maps to zero, along which H^-1 is 1/lambda: nothing that
  // multiplies by L or by a tree's centred leaves sees them, but a factor of
  // sum E H^-1 E^T would, so they are left out. With H factored as it stands
  // this is H^-1 on G's span (zero on its null space); with pivoting, H^-1 of
  // the kept leaves, zero at the others, as the coefficients take it. Fails
  // only when that span cannot be factored.
  Result<std::vector<double>> inverse() const;

 private:
  RoundRidge() = default;
  void solve(std::span<double> block, std::size_t k) const;

  std::size_t n_leaves_ = 0;
  std::size_t n_rows_ = 0;
  double lambda_ = 0.0;
  std::vector<double> gram_;         // G, D x D; kept when H factors as it stands
  std::vector<std::size_t> pivots_;  // the leaves in the factor, in its order
  std::vector<double> factor_;       // pivots x pivots, lower triangle
};

// The round's leaf values: beta less, per tree, its mean over the N rows
// (sum of counts x beta over the tree's leaves, / N), so that every tree has
// mean zero over the rows the round was fitted on; one per round leaf.
std::vector<float> round_leaf_values(const RoundRows& rows, const LeafSums& sums, std::span<const double> beta);

// How a round numbers its trees' leaves: per tree, every node's number across
// the round (kNotLeaf at splits), and the trees' leaf offsets.
struct RoundLeaves {
  std::vector<std::vector<std::uint32_t>> numbers;
  std::vector<std::size_t> offsets;
};
RoundLeaves round_leaves(std::span<const tree::RegTree> trees);

// The whole joint fit of one round: its leaves fitted on `residuals` (one
// per row; `row_leaves` numbered as `leaves` says) with ridge `lambda`, set
// in `trees`; returns every row's round output, the sum of its leaves' values.
// `stop` is asked between blocks of rows; once it answers, the stopped error
// and `trees` unchanged.
Result<std::vector<double>> fit_round(std::span<tree::RegTree> trees, const RoundLeaves& leaves,
                                      std::span<const std::uint32_t> row_leaves, std::span<const double> residuals,
                                      double lambda, const pool::StopCheck& stop = {});

// A stage's rounds as the Boulevard recursion sees them: each round's
// outputs are added to the stage's running sum A and handed back in 32 bits;
// after the last round the stage's trees are scaled by f = (1 + eta) / rounds
// (the rounds' average with the recursion's 1 + eta) and the margins the next
// stage starts from move by f A.
class StageSum {
 public:
  explicit StageSum(std::size_t rows) : sum_(rows, 0.0) {}

  // Adds one round's outputs (one per row); returns them in 32 bits.
  std::vector<float> add(std::span<const double> outputs);
  // After `rounds` rounds: adds f A to `margins` (one per row) and returns f
  // in 32 bits, the factor of every leaf of the stage's trees.
  float finish(double eta, std::uint64_t rounds, std::span<double> margins) const;

 private:
  std::vector<double> sum_;
};

}  // namespace kelvara::ebm
