/*
 * Wraps a trainer with a stop check that is asked before training, after every round through the
 * round hook, and once more after training. A stop at any of these points returns the stopped
 * error instead of the result.
 */
#include "diffusion/stoppable_training.hpp"

#include <utility>

namespace kelvara::diffusion {

Result<training::TrainResult> train_stoppable(training::Trainer&& trainer, const pool::StopCheck& stop) {
  // Checked first, so a run that is already stopped trains no round.
  if (stop()) return fail(pool::stopped());
  // The hook captures `stop` by reference, so the check must outlive the training call.
  trainer.on_round([&stop](const training::RoundEval&) {
    return stop() ? training::RoundControl::Stop : training::RoundControl::Continue;
  });
  training::TrainResult result = KV_TRY(std::move(trainer).train());
  // A hook that answered Stop leaves a shorter model, which is no result.
  if (stop()) return fail(pool::stopped());
  return result;
}

Result<model::BoostedModel> train_stoppable(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                            std::uint64_t num_boost_round, const pool::StopCheck& stop) {
  training::TrainResult result = KV_TRY(train_stoppable(training::Trainer(params, dtrain, num_boost_round), stop));
  return std::move(result.model);
}

}  // namespace kelvara::diffusion
