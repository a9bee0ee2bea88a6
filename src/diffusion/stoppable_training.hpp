// Training a generator's regressors so that a caller can stop them: the
// trainer asks the stop check after every round, and a run asked to stop
// ends with the stopped error, never with a model of fewer rounds.
#pragma once

#include <cstdint>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "pool/stop.hpp"
#include "training/api.hpp"

namespace kelvara::diffusion {

// Runs `trainer` (whose round hook this sets) until it ends or `stop` answers true.
Result<training::TrainResult> train_stoppable(training::Trainer&& trainer, const pool::StopCheck& stop);

// training::train with the stop check.
Result<model::BoostedModel> train_stoppable(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                            std::uint64_t num_boost_round, const pool::StopCheck& stop);

}  // namespace kelvara::diffusion
