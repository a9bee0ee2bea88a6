// The label-noise variance of kernel-ridge inference and the checks every
// data set handed to inference passes first.
#pragma once

#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::inference {

// Where the noise variance comes from: labelled rows held out from training
// (borrowed; the caller keeps them alive as long as whatever uses them),
// the residuals of the training rows, or a known value.
struct NoiseVariance {
  struct Holdout {
    const data::DMatrix* data = nullptr;
  };
  struct Training {};
  struct Known {
    double value = 0.0;
  };
  std::variant<Holdout, Training, Known> source;
};

// Rows present, the model's column count, one label column when labels are
// required, unit weights and no base margins; `name` (a literal) names the
// set in the errors.
Status check_data(const model::BoostedModel& model, const data::DMatrix& data, std::string_view name,
                  bool labels_required);

// The model's predictions over all its iterations (its objective's
// transform applied), one per row.
Result<std::vector<float>> all_iteration_predictions(const model::BoostedModel& model, const data::DMatrix& data);

// The mean over the labelled rows of (label - prediction)^2, summed in 64 bits.
Result<double> mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& data);

// The noise variance of `source` after checking `train` (and the holdout);
// it must be finite and > 0.
Result<double> fit_noise(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise);

}  // namespace kelvara::inference
