/*
 * Turns each of the three band forms into one vector of interleaved (lower, upper) pairs, one pair
 * per row. `QuantileBand::predict` dispatches on the variant. The two-model and two-output forms
 * reuse the calibration checks for output count, width and finite values. The distribution form
 * checks finiteness itself, after rounding.
 */
#include "conformal/band.hpp"

#include <fmt/format.h>

#include <cmath>

#include "conformal/calibration.hpp"
#include "conformal/rounding.hpp"
#include "error/number.hpp"
#include "model/predict/predict.hpp"

namespace kelvara::conformal {

// The checks run in order: lower range, upper range, then equality. With 2 outputs, a lower_output
// of 2 is reported as out of range before any equality test.
Status check_output_indices(const model::BoostedModel& model, std::size_t lower_output, std::size_t upper_output) {
  const auto out_of_range = [&](std::string_view context, std::size_t index) {
    return fail(error::IncompatibleModel{
        context, fmt::format("output index {} is out of range for a model with {} outputs", index, model.n_outputs)});
  };
  if (lower_output >= model.n_outputs) return out_of_range("lower_output", lower_output);
  if (upper_output >= model.n_outputs) return out_of_range("upper_output", upper_output);
  if (lower_output == upper_output)
    return fail(error::invalid_parameter("upper_output", "must differ from lower_output"));
  return {};
}

namespace {

Result<std::vector<float>> predict_two_models(const QuantileBand::TwoModels& band, const data::DMatrix& data) {
  // Each model is checked for a single output before it predicts, so each prediction has exactly
  // one value per row.
  KV_CHECK(check_single_output(*band.lower));
  const std::vector<float> lower = KV_TRY(checked_predictions(*band.lower, data, 1));
  KV_CHECK(check_single_output(*band.upper));
  const std::vector<float> upper = KV_TRY(checked_predictions(*band.upper, data, 1));
  std::vector<float> out(2 * lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    out[2 * i] = lower[i];
    out[2 * i + 1] = upper[i];
  }
  return out;
}

Result<std::vector<float>> predict_two_outputs(const QuantileBand::TwoOutputs& band, const data::DMatrix& data) {
  // A band built around the calibration checks still never reads past a row.
  KV_CHECK(check_output_indices(*band.model, band.lower_output, band.upper_output));
  const std::size_t n = band.model->n_outputs;
  const std::vector<float> values = KV_TRY(checked_predictions(*band.model, data, n));
  // Values come row-major, `n` per row: 3 outputs and 12 values give 4 rows.
  const std::size_t rows = n == 0 ? 0 : values.size() / n;
  std::vector<float> out(2 * rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Row i's outputs start at i * n; only the two chosen columns are kept.
    out[2 * i] = values[i * n + band.lower_output];
    out[2 * i + 1] = values[i * n + band.upper_output];
  }
  return out;
}

Result<std::vector<float>> predict_levels(const QuantileBand::DistributionLevels& band, const data::DMatrix& data) {
  const std::vector<objective::Dist> dists = KV_TRY(predict_distribution(*band.model, data, std::nullopt));
  std::vector<float> out(2 * dists.size());
  for (std::size_t i = 0; i < dists.size(); ++i) {
    // The double quantiles are rounded to f32 by the lower and upper bound helpers.
    out[2 * i] = lower_bound_f32(dists[i].quantile(band.lower));
    out[2 * i + 1] = upper_bound_f32(dists[i].quantile(band.upper));
  }
  // The finiteness test runs on the rounded f32 values, and `i` counts values, not rows: the pair
  // of row r sits at 2r and 2r + 1.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!std::isfinite(out[i])) {
      return fail(error::IncompatibleModel{
          "model", fmt::format("prediction {} is not finite ({})", i, error::format_number(out[i]))});
    }
  }
  return out;
}

}  // namespace

Result<std::vector<float>> QuantileBand::predict(const data::DMatrix& data) const {
  return std::visit(
      [&](const auto& band) -> Result<std::vector<float>> {
        using T = std::decay_t<decltype(band)>;
        // `if constexpr` picks the branch per alternative at compile time, so the final branch
        // serves only `DistributionLevels`.
        if constexpr (std::is_same_v<T, TwoModels>) {
          return predict_two_models(band, data);
        } else if constexpr (std::is_same_v<T, TwoOutputs>) {
          return predict_two_outputs(band, data);
        } else {
          return predict_levels(band, data);
        }
      },
      repr_);
}

// Runs a full prediction and drops the values, so it costs as much as `predict`.
Status QuantileBand::check(const data::DMatrix& data) const {
  KV_CHECK(predict(data));
  return {};
}

}  // namespace kelvara::conformal
