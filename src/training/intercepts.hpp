// The initial margins of a new model: a configured base_score converted by the
// loss, or the loss's own estimate from the training labels.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "data/meta.hpp"
#include "error/error.hpp"
#include "objective/loss.hpp"

namespace kelvara::training {

// n intercept margins. With a base_score: the loss's check of it, then n copies
// narrowed to 32 bits through probs_to_margins. Without: base_margins_info, which
// must give n values. Every margin must be finite.
Result<std::vector<float>> initial_intercepts(std::optional<double> base_score, const objective::Loss& loss,
                                              const data::MetaInfo& info, std::size_t n);

}  // namespace kelvara::training
