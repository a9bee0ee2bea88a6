// The one question the model check asks of the loss subsystem: how many margin
// columns the loss rebuilt from a model's objective works on.
#pragma once

#include <cstdint>

#include "error/error.hpp"
#include "objective/spec.hpp"

namespace kelvara::model {

// The output count of the loss built from `objective` for `n_targets` label
// columns and `max_delta_step`, or the builder's refusal.
Result<std::uint64_t> rebuilt_loss_outputs(const objective::Objective& objective, std::uint64_t n_targets, double max_delta_step);

}  // namespace kelvara::model
