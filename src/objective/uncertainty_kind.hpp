// How the members of a virtual ensemble combine into predictive uncertainty
// for a loss: the spread of their predictions (regression), the spread of
// their distributions' means plus their mean variance (distributional), or
// mutual information over class probabilities (binary and multi-class).
#pragma once

#include <cstdint>

namespace kelvara::objective {

enum class UncertaintyKind : std::uint8_t { Regression, Distributional, Binary, Multiclass };

}  // namespace kelvara::objective
