// A fitted conditional diffusion or flow-matching model: a generator of the
// label vector given the features, made of one boosted regressor over the
// noised targets (and optionally cross-fitted mean models whose residuals it
// diffuses), with the label standardisation to undo.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "data/dmatrix.hpp"
#include "diffusion/method.hpp"
#include "diffusion/params.hpp"
#include "error/error.hpp"
#include "model/io/generator_format.hpp"
#include "model/model.hpp"
#include "pool/stop.hpp"

namespace kelvara::diffusion {

// The cross-fitted mean models (one per fold, each of n_features features and
// n_outputs outputs) and the robust standardisation of their residuals.
struct FittedResidualizer {
  std::vector<model::BoostedModel> models;
  std::vector<double> center;
  std::vector<double> scale;
};

// Draws: rows x n_samples x n_outputs, row-major in that order.
struct Samples {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t n_samples = 0;
  std::size_t n_outputs = 0;
};

// Where a fit spends its time (benchmarks).
struct FitTimes {
  std::chrono::nanoseconds noising{0};  // building the noised sets
  std::chrono::nanoseconds training{0};  // the residualizer's and the regressor's training
};

struct DiffusionModel {
  Method method;
  std::uint64_t n_steps = 1;
  std::uint64_t n_features = 0;
  std::uint64_t n_outputs = 0;
  std::vector<double> target_mean;
  std::vector<double> target_scale;
  std::optional<FittedResidualizer> residualizer;
  model::BoostedModel regressor;

  // Fits the labels of `data` given its features. `times`, when given,
  // receives the time of each stage; `stop` is asked after every round of
  // every regressor.
  static Result<DiffusionModel> fit(const DiffusionParams& params, const data::DMatrix& data, FitTimes* times = nullptr,
                                    const pool::StopCheck& stop = {});

  // The structural check of every fitted and loaded model.
  Status validate() const;

  // n_samples draws for every row of `data`; a step count of none or 0 is
  // the model's own, one above 2^20 is refused. `stop` is asked before
  // every step of every chunk.
  Result<Samples> sample(const data::DMatrix& data, std::uint64_t n_samples, std::uint64_t seed,
                         std::optional<std::uint64_t> n_steps = std::nullopt, const pool::StopCheck& stop = {}) const;

  // The model as bytes of `format`.
  Result<std::vector<std::uint8_t>> encode(model::DiffusionFormat format) const;
};

}  // namespace kelvara::diffusion
