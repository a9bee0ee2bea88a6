// The prediction surface of the boosted model besides its members: starting
// margins and the objective's transform of margins into predictions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "model/predict/arrays.hpp"
#include "objective/distributional/family.hpp"
#include "pool/stop.hpp"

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
std::size_t transform_margins_in_place(const ModelObjective& objective, std::size_t n_targets, std::span<float> values,
                                       std::size_t width, double max_delta_step);

// `transform_margins_in_place` on a margin array; the result keeps the rows
// and holds rows x the new width values.
PredictionArray transform_model_margins(const ModelObjective& objective, std::size_t n_targets, PredictionArray margins,
                                        double max_delta_step);

}  // namespace kelvara::model

namespace kelvara::model {

// Prediction of a boosted model. Margins are rows x n_outputs, row-major;
// every tree's contribution (weight x leaf, rounded) is added in ascending
// tree order on every path, so no path or thread count changes a value.

// Margins over the selected iterations (absent: the default range).
Result<PredictionArray> predict_margin(const BoostedModel& model, const data::DMatrix& data,
                                       const std::optional<Iterations>& iterations);
// Leaf indices of the trees of iterations [0, b); absent: the default range.
// `stop` is asked between blocks of rows (the stopped error once it answers).
Result<LeafArray> predict_leaf(const BoostedModel& model, const data::DMatrix& data,
                               const std::optional<Iterations>& iterations, const pool::StopCheck& stop = {});
// Leaf indices of every tree.
Result<LeafArray> predict_leaf_all(const BoostedModel& model, const data::DMatrix& data,
                                   const pool::StopCheck& stop = {});
// Leaf indices of trees begin .. end - 1 (rows x (end - begin)), whatever
// iteration they belong to; `end` at most the model's tree count.
Result<LeafArray> predict_leaf_of_trees(const BoostedModel& model, const data::DMatrix& data, std::size_t begin,
                                        std::size_t end, const pool::StopCheck& stop = {});
// The distribution each row's margins describe (dist:* models only).
Result<std::vector<objective::Dist>> predict_distribution(const BoostedModel& model, const data::DMatrix& data,
                                                          const std::optional<Iterations>& iterations);
// Margins after each prefix of `ends` iterations, P x rows x n_outputs.
Result<std::vector<float>> prefix_margins(const BoostedModel& model, const data::DMatrix& data,
                                          std::span<const std::size_t> ends);

// The initial margins plus trees start .. end - 1 (or the linear booster).
std::vector<float> margin_from_trees(const BoostedModel& model, const data::DMatrix& data, std::size_t start,
                                     std::size_t end);
// Adds weight(j) x tree j's output for j in start .. end - 1 into `margins`.
void accumulate_forest(const BoostedModel& model, const data::DMatrix& data, std::size_t start, std::size_t end,
                       const TreeWeightFn& weight, std::span<float> margins);
// Margins of the first k iterations of a shrunk model.
std::vector<float> shrunk_margins(const BoostedModel& model, const Shrinkage& record, const data::DMatrix& data,
                                  std::size_t k);
// Turns the shrunk margins of the first `from` iterations into those of the first `to`.
void shrink_and_add(const BoostedModel& model, std::span<const double> factors, const data::DMatrix& data,
                    std::span<float> margins, std::size_t from, std::size_t to);
// Margins of all trees with the dropped ones (flag set) left out.
std::vector<float> predict_margin_dropout(const BoostedModel& model, const data::DMatrix& data,
                                          const std::vector<bool>& dropped);

}  // namespace kelvara::model
