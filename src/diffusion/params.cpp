/*
 * Builds the preset fit configuration and checks fit settings. validate_regressor_params requires
 * plain squared error with scale_pos_weight 1 and no process_type; DiffusionParams::validate
 * applies it to the regressor and, when present, to the residualizer's training, alongside the
 * step count, the method, the early-stopping fraction and the fold count. The first refusal is
 * returned.
 */
#include "diffusion/params.hpp"

#include <fmt/format.h>

#include <cmath>

#include "diffusion/step_limit.hpp"
#include "error/number.hpp"
#include "objective/params.hpp"

namespace kelvara::diffusion {

config::TrainingParams DiffusionParams::preset_regressor() {
  config::TrainingParams p;
  p.tree_method = config::TreeMethod::Hist;
  p.grow_policy = config::GrowPolicy::Lossguide;
  p.eta = 0.1;
  p.max_depth = 0;
  p.max_leaves = 31;
  p.min_child_weight = 20.0;
  p.gamma = 0.0;
  p.lambda = 0.0;
  p.alpha = 0.0;
  p.max_bin = 255;
  return p;
}

DiffusionParams DiffusionParams::treeffuser() {
  DiffusionParams p;
  // Variance exploding between sigma 0.01 and 20, noise prediction, no noise-level feature,
  // uniform training times.
  p.method.kind = ScoreConfig{VarianceExploding{0.01, 20.0}, NoisePrediction{}, false, TimeSampling{UniformTimes{}}};
  p.n_repeats = 30;
  p.n_steps = 50;
  p.training = preset_regressor();
  p.num_boost_round = 3000;
  // Stops after 50 rounds without improvement, judged on 10% of the rows held out.
  p.early_stopping = EarlyStopping{50, 0.1};
  p.seed = 0;
  return p;
}

Status validate_regressor_params(std::string_view key, const config::TrainingParams& params) {
  KV_CHECK(params.validate());
  const bool squared = params.objective.kind() == objective::ObjectiveKind::RegSquaredError;
  // RegLoss is read only when the objective is squared error; any other objective uses 1.0, which
  // is never used in the message.
  const double weight = squared ? params.objective.get<objective::RegLoss>()->scale_pos_weight : 1.0;
  if (!squared || weight != 1.0) {
    // The suffix appears only for squared error with a wrong weight, e.g. scale_pos_weight 2
    // yields "got `reg:squarederror` with `scale_pos_weight = 2`".
    const std::string suffix =
        squared ? fmt::format(" with `scale_pos_weight = {}`", error::format_number(weight)) : std::string();
    return fail(error::invalid_parameter(
        key, fmt::format("the diffusion targets are regressed with squared error: objective must be "
                         "`reg:squarederror` with `scale_pos_weight = 1`, got `{}`{}",
                         params.objective.name(), suffix)));
  }
  // Any process_type that is set is refused.
  if (params.process_type) {
    return fail(error::invalid_parameter(
        key, "the diffusion GBDTs are trained from scratch: process_type must be `default`, not `update` (refresh)"));
  }
  return {};
}

Status DiffusionParams::validate() const {
  KV_CHECK(check_step_count("n_steps", n_steps));
  KV_CHECK(method.validate());
  KV_CHECK(validate_regressor_params("training", training));
  if (early_stopping) {
    const double f = early_stopping->eval_fraction;
    // Written as a negation so NaN, whose comparisons are all false, is refused along with 0, 1
    // and values outside.
    if (!(std::isfinite(f) && f > 0.0 && f < 1.0)) {
      return fail(error::invalid_parameter("early_stopping.eval_fraction",
                                           "must be in (0, 1), got " + error::format_number(f)));
    }
  }
  if (residualizer) {
    if (residualizer->folds < 2) {
      return fail(error::invalid_parameter("residualizer.folds",
                                           fmt::format("must be at least 2, got {}", residualizer->folds)));
    }
    KV_CHECK(validate_regressor_params("residualizer.training", residualizer->training));
  }
  return {};
}

}  // namespace kelvara::diffusion
