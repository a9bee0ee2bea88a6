// The gradient and hessian of one cell, both already multiplied by the row's weight.
// Gradient buffers are arrays of these (8 bytes per cell, grad first).
#pragma once

namespace kelvara::gradient {

struct GradPair {
  float grad = 0.0f;
  float hess = 0.0f;

  friend bool operator==(const GradPair&, const GradPair&) = default;
};

static_assert(sizeof(GradPair) == 8);

}  // namespace kelvara::gradient

namespace kelvara {
using gradient::GradPair;
}  // namespace kelvara
