// The checks shared by every conformal calibration and prediction: the
// calibration labels and finite predictions of the
// expected width.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::conformal {

// One label per calibration row; uniform instance weights are accepted and
// ignored, since they do not change the ranks of the scores.
Result<std::span<const float>> calibration_labels(const data::DMatrix& data);

// The model must have one output.
Status check_single_output(const model::BoostedModel& model);

// The transformed predictions over the default iteration range, `per_row`
// values per row, all finite.
Result<std::vector<float>> checked_predictions(const model::BoostedModel& model, const data::DMatrix& data,
                                               std::size_t per_row);

}  // namespace kelvara::conformal
