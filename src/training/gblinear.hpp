// The linear booster (`booster=gblinear`): one linear function per output,
// fitted by cyclic coordinate descent with elastic-net regularisation, one
// pass over the bias and every feature per round.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "model/linear_model.hpp"
#include "model/model.hpp"
#include "training/eval.hpp"
#include "training/train.hpp"

namespace kelvara::training {

// The present, non-zero cells of every feature: entries of feature f at
// offsets[f] .. offsets[f + 1], rows ascending.
struct LinearColumns {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> rows;
  std::vector<float> values;

  static LinearColumns from_dmatrix(const data::DMatrix& data);
};

// The step sizes and penalties of a pass.
struct LinearStep {
  double eta = 0.5;
  double lambda = 0.0;  // L2
  double alpha = 0.0;   // L1
};

// One round's pass for every output: the bias, then every feature in index
// order, each step applied at once to the gradients and margins (rows x
// outputs) so later coordinates see it.
void coordinate_descent_pass(const LinearColumns& columns, const LinearStep& step, model::LinearModel& linear,
                             std::span<GradPair> gradients, std::span<float> margins, std::size_t n_outputs);

// Every round of a gblinear run from `model` (fresh, or a copy of a linear
// model to continue); rounds count from 0 in every run.
Result<TrainResult> train_linear(Run& run, model::BoostedModel model, RoundReporter reporter);

}  // namespace kelvara::training
