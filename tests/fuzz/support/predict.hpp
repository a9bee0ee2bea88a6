// Every loaded model passed the structural check; predicting two rows (one
// half missing) walks all of its trees through the compact forest, which
// must hold for any model the check lets through.
#pragma once

#include <cmath>
#include <optional>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/predict/predict.hpp"

namespace kelvara::fuzz {

inline void predict_small(const model::BoostedModel& m) {
  constexpr std::size_t kMaxFeatures = 64;  // keeps the matrix small
  if (m.n_features == 0 || m.n_features > kMaxFeatures) return;
  const std::size_t cols = m.n_features;
  std::vector<float> values(2 * cols, 0.5f);
  for (std::size_t j = 0; j < values.size(); j += 2) values[j] = NAN;
  auto matrix = data::DMatrix::from_dense_vec(std::move(values), 2, cols);
  if (!matrix) return;
  (void)predict_margin(m, *matrix, std::nullopt);
  (void)predict_leaf_all(m, *matrix);
}

}  // namespace kelvara::fuzz
