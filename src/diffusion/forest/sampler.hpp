// Generating encoded rows with a fitted forest generator, level by level:
// Euler steps of the learned flow from noise (level 0) to data, or the
// reverse variance-preserving SDE (Euler-Maruyama, Song et al., 2021,
// section 4.1) from the noisiest level down, where imputation re-noises the
// observed cells to the current level before every prediction and may
// resample stretches of levels (RePaint, Lugmayr et al., 2022, section 4.2).
//
// Every normal is a counter-based hash of (seed, stream, row, index), index
// = slot + steps taken x width, so a draw never depends on the pool, on how
// rows split into classes, or on the other rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "diffusion/forest/model.hpp"
#include "error/error.hpp"
#include "pool/stop.hpp"

namespace kelvara::diffusion::forest {

// A block of the rows of one class (ascending positions in the state) and
// their dense regressor input, refilled before every prediction.
struct ClassBatch {
  std::vector<std::size_t> rows;
  data::DMatrix features;
  std::size_t klass = 0;
};

class Sampler {
 public:
  // Rows are predicted independently, so blocks change no value; between
  // them a stop is seen.
  static constexpr std::size_t kPredictRows = std::size_t{1} << 16;

  // Batches of at most kPredictRows rows of each class that has rows;
  // positions[r] is row r's class. `stop` (borrowed) is asked before every
  // regressor's prediction of a batch.
  static Result<Sampler> make(const ForestModel& model, std::span<const std::size_t> positions, std::uint64_t seed,
                              const pool::StopCheck& stop);

  void set_seed(std::uint64_t seed) { seed_ = seed; }

  // The flow's Euler steps from the prior through every level but the last.
  Result<std::vector<double>> flow();
  // The reverse SDE with `resample` passes over every stretch of `jump`
  // levels; `observed` (n x width, NaN where missing) is empty when nothing
  // is observed.
  Result<std::vector<double>> reverse_sde(std::span<const double> observed, std::uint64_t resample, std::uint64_t jump);

 private:
  Sampler(const ForestModel& model, std::vector<ClassBatch> batches, std::size_t n, std::uint64_t seed,
          const pool::StopCheck& stop)
      : model_(model), batches_(std::move(batches)), n_(n), seed_(seed), stop_(&stop) {}

  // Standard normals of the prior, n x width.
  Result<std::vector<double>> prior() const;
  // The regressors' outputs at level i for the state x, n x width.
  Result<std::vector<double>> predict(std::span<const double> x, std::uint64_t level);
  // -prediction / sigma at level i, after re-noising the observed cells of x
  // with draws at step count `steps`.
  Result<std::vector<double>> score(std::span<double> x, std::span<const double> observed, std::uint64_t level,
                                    std::uint64_t steps);

  const ForestModel& model_;
  std::vector<ClassBatch> batches_;
  std::size_t n_;
  std::uint64_t seed_;
  const pool::StopCheck* stop_;
};

}  // namespace kelvara::diffusion::forest
