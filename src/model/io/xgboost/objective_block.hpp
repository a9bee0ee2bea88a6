// The objective object and the base-score text of an XGBoost learner
// document: the objective's name with its one parameter block of string
// values, and the intercepts as a bracketed list on the objective's output
// scale (margins inside a model).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/io/xgboost/parse.hpp"
#include "model/objective/model_objective.hpp"
#include "model/objective/stored_objective.hpp"
#include "objective/loss.hpp"

namespace kelvara::model::xgboost {

// {"name": ..., block: {...}} for the objectives a document may carry; the
// model's `max_delta_step` is Poisson regression's one parameter.
Json objective_to_json(const ModelObjective& objective, double max_delta_step);

// The value under `block` then `key`; none when `object` is no object or
// either member is missing; an error when the block is no object.
Result<const Json*> objective_param(const Json& object, std::string_view block, std::string_view key);

// Defaults for `name`, overwritten by every block member present in `object`
// (whatever the name; absent object: defaults only).
Result<StoredObjectiveParams> objective_params_from_json(std::string_view name, const Json* object);

// The imported model's loss (seed 0, no distributional split direction);
// none for a named custom loss.
Result<std::shared_ptr<const objective::Loss>> build_objective(const ModelObjective& objective, std::size_t n_targets,
                                                               double max_delta_step);

// "[v,...]": the intercepts on the loss's output scale as shortest f32 text
// (the softmax objectives' intercepts stay margins).
std::string format_base_score(std::span<const float> intercepts, const objective::Loss& loss);

// The intercepts as margins, one per output; a single entry is repeated (for
// at most 65536 outputs). Without a loss the values stay as read.
Result<std::vector<float>> parse_base_score(std::string_view text, const objective::Loss* loss, std::size_t n_outputs);

// Text forms of the block values, shared by writer and tests: the shortest
// round-trip decimal in positional notation, of an f64 or of an f32.
std::string real_text(double value);
std::string real_text(float value);

}  // namespace kelvara::model::xgboost
