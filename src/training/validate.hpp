// The complete check of a training request before any work starts, the same
// check for a training set alone, and the guard of every trained model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "objective/loss.hpp"
#include "training/eval.hpp"

namespace kelvara::training {

// Training numbers rows with 32-bit ids, so a training matrix has fewer rows.
inline constexpr std::uint64_t kMaxTrainingRows = std::uint64_t{1} << 32;

// Parameters, their combination with the loss and the data, every dataset
// against the training data, constraints, the booster's own rules, and the
// tree method's refusals; the first failure in that order.
Status validate_request(const config::TrainingParams& params, const data::DMatrix& dtrain,
                        std::span<const EvalSet> evals, std::optional<std::uint64_t> early_stopping_rounds,
                        const objective::Loss& loss);

// validate_request for a training set alone, with the loss the parameters
// build for its label width.
Status validate_training_data(const config::TrainingParams& params, const data::DMatrix& dtrain);

// A round keeps a gradient pair and a margin per row and output of the
// training data (`training`), a margin per row and output of an evaluation
// set. Output counts that the parameters accept but no memory could ever hold
// (2^60 pairs of 8 bytes reach the largest object a process can address), or
// whose buffers exceed the memory this process may take, are refused by the
// key that sets them (`num_class`, else `objective`), before anything is
// sized by them.
Status check_output_cells(const config::TrainingParams& params, const data::DMatrix& d, std::uint64_t n_outputs,
                          bool training);

// The least a model holds per round: `trees` trees of a single leaf each
// (saturating). Counts of rounds no memory could hold are refused with it
// before anything trains, here and by the forest fit.
std::uint64_t least_round_bytes(std::uint64_t trees);

// The least a model of `rounds` rounds of `trees` trees holds: the model
// itself and its rounds (saturating).
std::uint64_t least_model_bytes(std::uint64_t rounds, std::uint64_t trees);

// The most rounds of `trees` one-leaf trees a model held in `memory` bytes can
// have.
std::uint64_t most_rounds(std::uint64_t trees, std::uint64_t memory);

// The fewest trees one round of `params` adds for `n_outputs` outputs: one per
// output and parallel tree, one per parallel tree with vector leaves, at least
// one for an EBM; none for a linear booster, whose rounds update a fixed set
// of weights.
std::uint64_t least_trees_per_round(const config::TrainingParams& params, std::uint64_t n_outputs);

// A count of rounds whose trees `memory` (the memory this process may take; 0
// when unknown) could not hold even as one-leaf trees, refused by
// `num_boost_round` with the count that would fit. A run that early stopping
// may end sooner takes its count as a bound and is not refused.
Status check_round_count(const config::TrainingParams& params, std::uint64_t n_outputs, std::uint64_t num_boost_round,
                         std::uint64_t memory);

// A trained model's structural check, reported as "training produced an invalid model: {}".
Status validate_trained_model(const model::BoostedModel& model);

// One dataset against the training data's label width, feature count and the
// loss's outputs; errors name it as `name`.
Status validate_dataset(const data::DMatrix& d, std::string_view name, std::uint64_t train_targets,
                        std::uint64_t train_features, const objective::Loss& loss);

Status validate_constraints(const config::TrainingParams& params, std::uint64_t n_features);

Status validate_booster(const config::TrainingParams& params, const data::DMatrix& dtrain,
                        std::span<const EvalSet> evals, std::optional<std::uint64_t> early_stopping_rounds,
                        const objective::Loss& loss);

// Boulevard's request rules; `context` names the setting that asks for them.
Status validate_boulevard_request(std::string_view context, const data::DMatrix& dtrain, std::span<const EvalSet> evals,
                                  std::optional<std::uint64_t> early_stopping_rounds, const objective::Loss& loss);

Status validate_shrinkage_margins(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                  std::span<const EvalSet> evals);

}  // namespace kelvara::training
