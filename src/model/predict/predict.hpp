// The prediction surface of the boosted model besides its members: starting
// margins and the objective's transform of margins into predictions.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/prediction_arrays.hpp"

namespace kelvara::model {

// The starting margins of every margin computation: rows x base_score.size()
// values, the data's base margins when it carries rows x K or rows (broadcast)
// of them, else base_score on every row. Base margins replace the intercepts.
std::vector<float> initial_margins(std::span<const float> base_score, const data::DMatrix& data);

}  // namespace kelvara::model

namespace kelvara::model {

// Predictions from margins in place: the objective's loss transform (skipped
// for a stored loss name or a loss that cannot be rebuilt), then for
// multi:softmax each row's class index at the front. Returns the new width.
std::size_t transform_margins_in_place(const ModelObjective& objective, std::size_t n_targets,
                                       std::span<float> values, std::size_t width, double max_delta_step);

// `transform_margins_in_place` on a margin array; the result keeps the rows
// and holds rows x the new width values.
PredictionArray transform_model_margins(const ModelObjective& objective, std::size_t n_targets,
                                        PredictionArray margins, double max_delta_step);

}  // namespace kelvara::model
