// Fold makers for cross-validation: shuffled k-fold splits, forward-chaining
// splits of time-ordered rows with a gap, and forward folds over timestamped
// rows that purge every training row whose label window reaches into its
// fold's test block. They compute row lists only; no data matrix is read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace kelvara::training::cv::fold {

// The rows one fold trains on and is scored on.
struct Fold {
  std::vector<std::uint64_t> train_rows;
  std::vector<std::uint64_t> test_rows;

  // `nfold` folds of n shuffled rows (the same seed, the same folds): fold f
  // tests every nfold-th row of the permutation from position f and trains on
  // the other folds' rows in fold order.
  static Result<std::vector<Fold>> k_fold(std::uint64_t n, std::uint64_t nfold, std::uint64_t seed);

  // `n_splits` folds over n time-ordered rows cut into n_splits + 1 blocks
  // (the first takes the remainder): fold i tests block i + 1 and trains on
  // every earlier row except the `gap` rows just before the test block.
  //
  // Both refuse, naming `n_rows`, folds whose row lists no buffer can hold
  // (invalid parameter, before anything is allocated) and lists the machine
  // cannot allocate now (out of memory).
  static Result<std::vector<Fold>> forward_chaining(std::uint64_t n, std::uint64_t n_splits, std::uint64_t gap);

  // `blocks` expanding-window folds over rows decided at `decision_at` whose
  // labels are known at `label_end`: the test blocks share the last part of
  // the distinct decision times (about `validation_fraction` of them, started
  // later until at least `min_train` rows train), and a fold trains only on
  // rows decided before its test start whose labels end by then.
  static Result<std::vector<Fold>> purged_forward(std::span<const std::int64_t> decision_at,
                                                  std::span<const std::int64_t> label_end, double validation_fraction,
                                                  std::uint64_t blocks, std::uint64_t min_train);

  friend bool operator==(const Fold&, const Fold&) = default;
};

}  // namespace kelvara::training::cv::fold
