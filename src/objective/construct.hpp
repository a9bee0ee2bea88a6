// Building an objective's loss: the loss type of the objective with the
// parameters it reads, single-target losses wrapped per label column where
// they allow it, and label widths an objective cannot model refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "error/error.hpp"
#include "objective/loss.hpp"
#include "objective/objective.hpp"

namespace kelvara::objective {

// What building a loss needs besides the objective.
struct LossBuildContext {
  // The training seed when the trees are multi-output; absent otherwise.
  std::optional<std::uint64_t> split_seed;
  // Label columns per row.
  std::uint64_t n_targets = 1;
  // The resolved maximum delta step (see default_max_delta_step).
  double max_delta_step = 0.0;
  // The training seed.
  std::uint64_t seed = 0;
};

// The maximum delta step an objective uses when the configuration leaves it at
// its default: 0.7 for count:poisson, 0 otherwise.
double default_max_delta_step(const Objective& objective);

// The objectives whose single-target loss is applied to each of several label
// columns (reg:squarederror, reg:pseudohubererror, reg:logistic, binary:logistic).
bool wraps_per_target(ObjectiveKind kind);

}  // namespace kelvara::objective
