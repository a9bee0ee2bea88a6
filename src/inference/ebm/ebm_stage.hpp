// One stage of a Boulevard EBM as its inference solves it. The stage's kernel
// over the training rows (term_kernel.hpp) factors through its terms' bases,
//
//   K = Phi W Phi^T,   W = (1/R) sum over rounds of E_r H_r^-1 E_r^T,
//
// Phi (N x m) the rows' centred basis indicators and E_r (m x D_r) the leaf
// of round r each basis vector lies in (a cell's leaf; a leaf vector's own
// leaf in its round, nothing in the others). The inference works with a
// factor Y (m x r) of W, one of:
//
//   basis      Y = W[:, P] L^-T, L the pivoted Cholesky factor of W on its
//              pivots P (rank-revealing: Y Y^T = W up to the pivoting's
//              tolerance); exact, for a basis no larger than the rows
//   landmarks  Y = W Phi_L^T L^-T, L the pivoted factor of K at candidate
//              rows (Nystrom: Williams and Seeger, "Using the Nystrom method
//              to speed up kernel machines", 2001); exact when every row is a
//              candidate, as the rows' kernel columns span K's
//
// Either way K ~ B B^T with B = Phi Y, and a point x enters through its features
//
//   y(x) = Y^T phi(x) = (sum of Y's rows at x's basis entries) - Y^T mu,
//
// so no N x N matrix, and no pass over the rows per point, is ever needed.
//
//   basis (m): | part 0: cells | part 1: cells | part 2: leaves r0 r1 ... |
//   Y (m x r): one row per basis vector; a point sums the rows it has a one in
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "inference/ebm/term_kernel.hpp"
#include "pool/stop.hpp"

namespace kelvara::inference {

// A stage's kernel and the factor its inference works with.
struct EbmStage {
  explicit EbmStage(TermKernel k) : kernel(std::move(k)) {}

  TermKernel kernel;
  std::vector<std::size_t> basis_offsets;  // per part, then the basis size m
  std::vector<double> factor;              // Y, m x r
  std::size_t rank = 0;                    // r
  std::vector<double> mean_features;       // Y^T mu
  std::vector<double> part_mean_features;  // per part, Y_p^T mu_p (parts x r)

  std::size_t basis_size() const { return basis_offsets.back(); }
  // Adds Y's rows at `entries` of part `part`'s basis to `out` (r values),
  // in order: how a point's basis indicators become its features.
  void add_rows(std::size_t part, std::span<const std::uint32_t> entries, std::span<double> out) const;
};

// The basis offsets of a stage's parts (their bases as chosen), then m.
std::vector<std::size_t> basis_offsets(std::span<const TermPart> parts);

// The stage with an exact factor: of W (m x m over the stage's basis) when
// the basis is no larger than the rows, else from every training row as a
// landmark (the rows' kernel columns span K's). `stop` is asked between
// rounds and pivots.
Result<EbmStage> exact_stage(TermKernel kernel, const pool::StopCheck& stop = {});

// The stage with Y from `landmarks` candidate rows drawn with `seed`, as the
// Nystrom ridge solver draws them (candidate_rows). Fails with invalid
// parameter `solver` when more than kMaxFactorRows candidates are asked for.
Result<EbmStage> nystrom_stage(TermKernel kernel, std::uint64_t landmarks, std::uint64_t seed,
                               const pool::StopCheck& stop = {});

// y(x) for a point with `cells` (one per part) into `out` (r values).
// `entries` is the caller's buffer.
void point_features(const EbmStage& stage, std::span<const std::size_t> cells, std::vector<std::uint32_t>& entries,
                    std::span<double> out);
// The features of one part's cell alone: Y_p^T (raw_p(cell) - mu_p).
void cell_features(const EbmStage& stage, std::size_t part, std::size_t cell, std::vector<std::uint32_t>& entries,
                   std::span<double> out);

}  // namespace kelvara::inference
