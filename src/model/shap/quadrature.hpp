// The eight-point rule of the SHAP walks. A path's Shapley weights form a
// polynomial of degree below eight on [0, 1]; holding it by its values at eight
// fixed points turns each contribution into an eight-term weighted sum.
#pragma once

#include <array>

namespace kelvara::model {

struct QuadratureRule {
  std::array<float, 8> points;   // ascending, in (0, 1)
  std::array<float, 8> weights;  // integrate u^k over [0, 1] exactly for k < 8 (to f32 accuracy)
};

// Gauss-Legendre in t on [0, 1] under u = t * t, built in f64 and rounded.
QuadratureRule endpoint_quadrature();

// The process-wide rule: built once on first use (safe for concurrent first
// users) and read-only afterwards.
const QuadratureRule& shap_rule();

}  // namespace kelvara::model
