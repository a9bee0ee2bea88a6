// The gblinear booster of a model.
#pragma once

#include <vector>

namespace kelvara::model {

struct LinearModel {
  // n_features x n_outputs, feature-major: feature f, output o at f * n_outputs + o.
  std::vector<float> weights;
  std::vector<float> bias;  // one per output

  friend bool operator==(const LinearModel&, const LinearModel&) = default;
};

}  // namespace kelvara::model
