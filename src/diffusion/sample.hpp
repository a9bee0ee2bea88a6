// Sampling a diffusion or flow-matching model: every draw starts from noise
// at t = 1 and is integrated down to t = 1e-5 on a uniform grid, flow models
// along the learned velocity (Euler or Heun steps), score models by the
// reverse-time SDE (Euler-Maruyama, Song et al., 2021, section 4.1) with
// fresh noise at every step. Chunks of draws are advanced together, one
// regressor prediction per step, and every random number is a counter-based
// hash of (seed, row, sample, counter), so chunking and threads never change
// a draw. Chunks run in parallel, each through every step, so no thread
// waits at a step for the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "model/predict/arrays.hpp"

namespace kelvara::diffusion::sample {

// Draws advanced together by one prediction per step. Chunks run in
// parallel, each through every step.
inline constexpr std::size_t kChunkDraws = 2048;

// The call's key from the user's seed.
std::uint64_t stream_seed(std::uint64_t seed);
// The key of draw `sample` of row `row`.
std::uint64_t draw_seed(std::uint64_t stream, std::uint64_t row, std::uint64_t sample);
// The standard normal at `counter` of a draw's key (Box-Muller, cosine branch).
double normal(std::uint64_t draw_seed, std::uint64_t counter);

// One chunk of draws as a dense regressor input (the training set's column
// layout): the state columns and the time columns change every step, the
// features are written once.
class Batch {
 public:
  // Draws first .. first + draws - 1, draw d conditioning on row
  // d / n_samples of `features` (rows x n_features).
  static Result<Batch> make(std::uint64_t first, std::size_t draws, std::uint64_t n_samples,
                            std::span<const float> features, std::size_t n_features, std::size_t n_outputs,
                            std::size_t n_tail);

  // The regressor's margins at scale x state (rounded to 32 bits) with the
  // tail columns (t, then ln sigma where it exists) set to `tail`.
  Result<model::PredictionArray> predict(const model::BoostedModel& regressor, std::span<const double> states,
                                         double scale, std::span<const float> tail);

 private:
  Batch(data::DMatrix matrix, std::size_t draws, std::size_t n_outputs, std::size_t n_features, std::size_t n_tail)
      : matrix_(std::move(matrix)), draws_(draws), n_outputs_(n_outputs), n_features_(n_features), n_tail_(n_tail) {}

  data::DMatrix matrix_;
  std::size_t draws_;
  std::size_t n_outputs_;
  std::size_t n_features_;
  std::size_t n_tail_;
};

}  // namespace kelvara::diffusion::sample
