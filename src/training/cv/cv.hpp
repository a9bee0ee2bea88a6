// Cross-validation over given folds: one model per fold, scored on the fold's
// test rows after every round; per metric and round the mean and population
// standard deviation of the fold scores, optionally cut at the best round of
// the last metric's mean curve. The fold models are not kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "training/cv/fold.hpp"

namespace kelvara::training::cv {

using fold::Fold;

// One metric's (mean, standard deviation) over the folds per round, round 0 first.
struct CvResult {
  std::string metric;
  std::vector<std::pair<double, double>> rounds;

  friend bool operator==(const CvResult&, const CvResult&) = default;
};

// A cross-validation request. Borrows the parameters and the data (which must
// outlive `run`); every fold's rows index into `data`.
class CrossValidation {
 public:
  // `early_stopping_rounds` 0: no early stopping over the averaged curve.
  CrossValidation(std::vector<Fold> folds, const config::TrainingParams& params, const data::DMatrix& data,
                  std::uint64_t num_boost_round, std::uint64_t early_stopping_rounds = 0)
      : folds_(std::move(folds)),
        params_(&params),
        data_(&data),
        num_boost_round_(num_boost_round),
        early_stopping_rounds_(early_stopping_rounds) {}

  // Asked before every fold and after every round of a fold: once it answers
  // true, the run ends after the current round. The results then cover only
  // the rounds that ran; a caller that stops a run discards them.
  CrossValidation&& stop_when(std::function<bool()> stopped) && {
    stopped_ = std::move(stopped);
    return std::move(*this);
  }

  // Trains the folds one after another (each in the pool `nthread` asks for)
  // and gives one result per configured metric, in the configured order.
  Result<std::vector<CvResult>> run() &&;

 private:
  std::vector<Fold> folds_;
  const config::TrainingParams* params_;
  const data::DMatrix* data_;
  std::uint64_t num_boost_round_;
  std::uint64_t early_stopping_rounds_;
  std::function<bool()> stopped_;
};

// The mean (summed in order from -0.0) and population standard deviation.
std::pair<double, double> mean_and_std(std::span<const double> scores);

// The number of rounds kept by early stopping over `means`: the first best
// round + 1, once `patience` rounds in a row brought no strict improvement.
std::size_t rounds_to_best(std::span<const double> means, bool maximize, std::uint64_t patience);

}  // namespace kelvara::training::cv
