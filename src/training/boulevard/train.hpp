// The Boulevard training run behind `booster = boulevard`: every round fits
// its trees at the recursion's offsets, the trees keep their raw leaves until
// the end, and the finished model's leaves are scaled once so that it
// predicts intercept + (1 + eta (1 - dropout)) x the mean tree (one position)
// or intercept + the sum of the positions' mean trees (BRAT-P).
#pragma once

#include "error/error.hpp"
#include "model/model.hpp"
#include "training/eval.hpp"
#include "training/train.hpp"

namespace kelvara::training::boulevard {

// Runs the request's rounds from `model` (no trees, its intercept and
// num_parallel_tree set) and returns the scaled model with its Boulevard
// record. The hook or the end of the rounds stops it; either way the leaves
// are scaled by the rounds done.
Result<TrainResult> train_boulevard(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace kelvara::training::boulevard
