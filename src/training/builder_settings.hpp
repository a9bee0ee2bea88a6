// The tree builders' settings and choices of a run, read from its training
// parameters: the one place where the configuration meets the builders.
#pragma once

#include "config/params.hpp"
#include "tree/builder/grower.hpp"
#include "tree/builder/settings.hpp"

namespace kelvara::training {

// Leaf-weight regularisation at its 32-bit values, constraints, the growth
// policy with its limits, and the split modes.
tree::builder::BuilderSettings builder_settings(const config::TrainingParams& params);

// The data kind of the configured tree method (`auto` is the histogram method).
tree::builder::DataKind data_kind(const config::TrainingParams& params);

}  // namespace kelvara::training
