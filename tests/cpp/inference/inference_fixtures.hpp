// Boulevard models and data sets for the inference tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "training_fixtures.hpp"

namespace kelvara::inference::testing {

// y = 2 x0 - x1 + noise_sd x normal noise over four normal features.
inline data::DMatrix noisy_regression(std::uint64_t rows, std::uint32_t seed, double noise_sd = 0.5) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(rows * 4);
  std::vector<float> y(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < 4; ++c) x[r * 4 + c] = normal(gen);
    y[r] = 2.0f * x[r * 4] - x[r * 4 + 1] + static_cast<float>(noise_sd) * normal(gen);
  }
  return training::testing::labelled(std::move(x), rows, 4, std::move(y));
}

// Features only, from the same distribution.
inline data::DMatrix unlabelled(std::uint64_t rows, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(rows * 4);
  for (float& v : x) v = normal(gen);
  auto m = data::DMatrix::from_dense_vec(std::move(x), rows, 4);
  EXPECT_TRUE(m);
  return *std::move(m);
}

// The same features without labels or other meta.
inline data::DMatrix features_of(const data::DMatrix& d) {
  auto m = data::DMatrix::from_dense_vec(std::get<data::DenseStorage>(d.storage()).values, d.n_rows(), d.n_cols());
  EXPECT_TRUE(m);
  return *std::move(m);
}

// A Boulevard model of `rounds` rounds on `d`; `extra` adds or replaces keys.
inline model::BoostedModel boulevard(const data::DMatrix& d, std::uint64_t rounds, nlohmann::json extra = {}) {
  nlohmann::json flat = {{"booster", "boulevard"}, {"max_depth", 3}, {"eta", 0.8}, {"subsample", 0.8}};
  for (const auto& [k, v] : extra.items()) flat[k] = v;
  const config::TrainingParams p = training::testing::params(flat);
  auto m = training::train(p, d, rounds);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *std::move(m) : model::BoostedModel{};
}

template <class R>
std::string shown(const R& r) {
  return r ? std::string("ok") : r.error().display();
}

}  // namespace kelvara::inference::testing
