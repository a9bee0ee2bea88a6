// The Boulevard averaging recursion (Zhou and Hooker, "Boulevard: regularized
// stochastic gradient boosted trees and their limiting distribution", JMLR
// 2022), with random dropout of earlier rounds and the parallel variant
// (BRAT-P) that keeps one average per tree position. Each round fits
// new trees at an offset built from the running per-row sums of the earlier
// rounds' raw tree outputs:
//
//   one position (K = 1):  offset = learning_rate / b x (sum of the kept
//                          earlier rounds), earlier rounds dropped at random
//                          with probability `dropout`
//   K positions, round 0:  position k fits on the outputs of positions < k
//   K positions, round b:  offset_k = (1 / b) x sum over j != k of S_j
//
// every offset clamped to [-truncation, truncation] when one is set. Shared
// by Boulevard training, the Boulevard stages of EBM training and honest
// refits, which replace tree growing by their own fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "rng/rng.hpp"

namespace kelvara::training::boulevard {

struct RecursionSettings {
  std::optional<double> truncation;  // absent: offsets are not clamped
  double dropout = 0.0;              // single-position recursions only
  double learning_rate = 1.0;        // single-position recursions only
  std::size_t positions = 1;         // K, trees per round, at least 1
  std::uint64_t seed = 0;
  std::uint64_t stream = 0;  // separates the random streams of the recursion's users
};

// The caller's round body: given one offset vector per tree to fit now (n
// values each), the round generator (to continue drawing from), the round
// index and the position of the first tree, returns each tree's raw output on
// every row, in position order.
using RoundFit = std::function<Result<std::vector<std::vector<float>>>(
    std::span<const std::vector<double>> offsets, rng::Rng& rng, std::uint64_t round, std::size_t first_position)>;

class Recursion {
 public:
  // Fails only with the out-of-memory error.
  static Result<Recursion> make(const RecursionSettings& settings, std::size_t n_rows);

  // The offset of the next round of a single-position recursion; draws one
  // uniform per earlier round when dropout is on and a round is done.
  std::vector<double> dropout_offset(rng::Rng& rng) const;

  // Runs one round through `fit`; a fit error ends the round and is returned
  // unchanged, leaving the recursion as it was.
  Status step(const RoundFit& fit);

  // The generator of round `round`: seed ^ stream ^ (round x 0x9E3779B9).
  static rng::Rng round_rng(const RecursionSettings& settings, std::uint64_t round);

  const RecursionSettings& settings() const { return settings_; }
  std::size_t n_rows() const { return n_rows_; }
  std::uint64_t rounds() const { return rounds_; }
  // Per position, the sum over the done rounds of the raw outputs (64-bit).
  const std::vector<std::vector<double>>& sums() const { return sums_; }
  // Per done round, its raw outputs; kept only with dropout.
  const std::vector<std::vector<float>>& history() const { return history_; }

 private:
  Recursion(const RecursionSettings& settings, std::size_t n_rows);

  RecursionSettings settings_;
  std::size_t n_rows_ = 0;
  std::uint64_t rounds_ = 0;
  std::vector<std::vector<double>> sums_;
  std::vector<std::vector<float>> history_;
};

}  // namespace kelvara::training::boulevard
