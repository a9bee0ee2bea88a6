/*
 * Checks the structure of a fitted or loaded DiffusionModel: the method, the stored step count,
 * the dimensions, the label standardisation, the regressor's input width and the fold models. Each
 * check returns its own model-format error, and the first failure stops the rest.
 */
#include "diffusion/model.hpp"

#include <fmt/format.h>

#include <cmath>

#include "diffusion/regressor.hpp"
#include "diffusion/step_limit.hpp"

namespace kelvara::diffusion {
namespace {

// NaN and infinities fail isfinite; zero and negatives fail the comparison.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// n finite centres and n positive, finite scales.
bool standardisation_holds(const std::vector<double>& centers, const std::vector<double>& scales, std::uint64_t n) {
  if (centers.size() != n || scales.size() != n) return false;
  for (std::size_t j = 0; j < centers.size(); ++j) {
    if (!std::isfinite(centers[j]) || !positive_finite(scales[j])) return false;
  }
  return true;
}

}  // namespace

Status DiffusionModel::validate() const {
  // Rewraps the method's refusal text as a model-format error, so a bad method in a loaded model
  // is reported as a format problem.
  if (auto ok = method.validate(); !ok) return fail(error::model_format(ok.error().display()));
  KV_CHECK(check_stored_step_count("n_steps", n_steps));
  if (n_outputs < 1 || n_features < 1) {
    return fail(error::model_format("a diffusion model needs at least one feature and one output"));
  }
  if (!standardisation_holds(target_mean, target_scale, n_outputs)) {
    return fail(error::model_format(
        fmt::format("the label standardization needs {} finite means and positive scales", n_outputs)));
  }
  std::uint64_t inputs = 0;
  // The regressor's input width is features plus outputs plus the extra columns, e.g. 3 features,
  // 2 outputs and a score model with the noise-level feature give 3 + 2 + 2 = 7; the stored counts
  // are checked for 64-bit overflow before use.
  if (__builtin_add_overflow(n_features, n_outputs, &inputs) ||
      __builtin_add_overflow(inputs, static_cast<std::uint64_t>(method.extra_columns()), &inputs)) {
    return fail(
        error::model_format(fmt::format("{} features and {} outputs exceed 2^64 inputs", n_features, n_outputs)));
  }
  KV_CHECK(check_regressor("regressor", regressor, inputs, n_outputs));
  if (residualizer) {
    // At least two fold models, matching the at-least-two-folds rule of the fit parameters.
    if (residualizer->models.size() < 2) {
      return fail(error::model_format("the residualizer needs at least two fold models"));
    }
    for (const model::BoostedModel& m : residualizer->models) {
      // Fold models see only the features, never the noised targets, so their width is n_features.
      KV_CHECK(check_regressor("residualizer model", m, n_features, n_outputs));
    }
    if (!standardisation_holds(residualizer->center, residualizer->scale, n_outputs)) {
      return fail(
          error::model_format(fmt::format("the residualizer needs {} finite centers and positive scales", n_outputs)));
    }
  }
  return {};
}

}  // namespace kelvara::diffusion
