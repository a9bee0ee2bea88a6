// What the model asks of the loss subsystem: how many margin columns the loss
// rebuilt from a model's objective works on, and that loss itself for the
// prediction transform.
#pragma once

#include <cstdint>
#include <memory>

#include "error/error.hpp"
#include "objective/objective.hpp"

namespace kelvara::model {

// The output count of the loss built from `objective` for `n_targets` label
// columns and `max_delta_step`, or the builder's refusal.
Result<std::uint64_t> rebuilt_loss_outputs(const objective::Objective& objective, std::uint64_t n_targets,
                                           double max_delta_step);

// The loss of `objective` for `n_targets` label columns and `max_delta_step`;
// null when the builder refuses (its error is not wanted: predictions then
// stay margins).
std::shared_ptr<const objective::Loss> rebuilt_loss(const objective::Objective& objective, std::uint64_t n_targets,
                                                    double max_delta_step);

}  // namespace kelvara::model
