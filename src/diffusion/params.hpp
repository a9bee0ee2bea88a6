// The fit configuration of a conditional diffusion model, the rules its
// regressors' training parameters must meet, and the built-in preset.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/params.hpp"
#include "diffusion/method.hpp"
#include "error/error.hpp"

namespace kelvara::diffusion {

// Early stopping of the regressor on a held-out fraction of the rows.
struct EarlyStopping {
  std::uint64_t rounds = 0;
  double eval_fraction = 0.0;
};

// Cross-fitted mean models whose residuals are diffused instead of the labels.
struct ResidualizerParams {
  std::uint64_t folds = 0;
  config::TrainingParams training;
  std::uint64_t num_boost_round = 0;
};

// The counts n_repeats, n_steps and the rounds are at least 1 by
// construction (the Python constructor and the preset see to it);
// `validate` checks the rest.
struct DiffusionParams {
  Method method;
  std::uint64_t n_repeats = 1;
  std::uint64_t n_steps = 1;
  config::TrainingParams training;
  std::uint64_t num_boost_round = 1;
  std::optional<EarlyStopping> early_stopping;
  std::optional<ResidualizerParams> residualizer;
  std::uint64_t seed = 0;

  // Treeffuser's defaults: a variance-exploding score model predicting the
  // noise, 30 repeats, 50 steps, loss-guided trees of 31 leaves.
  static DiffusionParams treeffuser();
  // The regressor settings of every preset: loss-guided hist trees of 31
  // leaves, eta 0.1, min_child_weight 20, no L2, 255 bins.
  static config::TrainingParams preset_regressor();

  // The step count's bound, the method, the regressor's parameters, the
  // hold-out fraction and the residualizer, in that order.
  Status validate() const;
};

// A regressor is trained from scratch with plain squared error; refusals are
// keyed `key` (a string that outlives the error).
Status validate_regressor_params(std::string_view key, const config::TrainingParams& params);

}  // namespace kelvara::diffusion
