// The data checks every prediction entry point makes before any work.
#pragma once

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::model {

// The column count must equal the model's feature count; base margins, when
// present, must hold rows or rows x n_outputs values.
Status check_prediction_data(const BoostedModel& model, const data::DMatrix& data);

}  // namespace kelvara::model
