// What the model asks of the loss subsystem: how many margin columns the loss
// rebuilt from a model's objective works on, and that loss itself for the
// prediction transform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "error/error.hpp"
#include "objective/spec.hpp"

namespace kelvara::model {

// The output count of the loss built from `objective` for `n_targets` label
// columns and `max_delta_step`, or the builder's refusal. None when the count
// cannot be known here (a user loss object: see the definition).
Result<std::optional<std::uint64_t>> rebuilt_loss_outputs(const objective::Objective& objective,
                                                          std::uint64_t n_targets, double max_delta_step);

// The loss of `objective` for `n_targets` label columns and `max_delta_step`;
// null when it cannot be built (see the definition).
std::shared_ptr<const objective::Loss> rebuilt_loss(const objective::Objective& objective, std::uint64_t n_targets,
                                                   double max_delta_step);

}  // namespace kelvara::model
