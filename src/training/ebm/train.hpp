// The EBM training run behind `booster = ebm`: the main terms (one per
// feature), then the pairs FAST ranks best on the main terms' gradients,
// each stage grown by classic cyclic bagging or by Boulevard EBM stages, and
// the finished model with its EBM record (terms, the term of every tree and
// the term means that centre the shape functions).
#pragma once

#include "error/error.hpp"
#include "model/model.hpp"
#include "training/eval.hpp"
#include "training/train.hpp"

namespace kelvara::training {

// Runs the request from `model` (no trees, its one intercept set). The hook
// is asked after every round of either stage, counted across them; a stop
// ends the current stage and skips the pair stage, keeping the trees grown.
Result<TrainResult> train_ebm(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace kelvara::training
