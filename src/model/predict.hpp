// The prediction surface of the boosted model besides its members: starting
// margins and the objective's transform of margins into predictions.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/predict_types.hpp"

namespace kelvara::model {

// The starting margins of every margin computation: rows x base_score.size()
// values, the data's base margins when it carries rows x K or rows (broadcast)
// of them, else base_score on every row. Base margins replace the intercepts.
std::vector<float> initial_margins(std::span<const float> base_score, const data::DMatrix& data);

}  // namespace kelvara::model
