// Labelled matrices, parameters from flat keys and model bytes for the
// training tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_test_support.hpp"
#include "data/dmatrix.hpp"
#include "model/io/native.hpp"
#include "training/api.hpp"

namespace kelvara::training::testing {

using config::testing::read_flat;

inline config::TrainingParams params(const nlohmann::json& flat) {
  auto p = read_flat(flat);
  EXPECT_TRUE(p) << (p ? "" : p.error().display());
  return p ? *std::move(p) : config::TrainingParams{};
}

// A dense matrix (NaN missing) with labels of `targets` columns.
inline data::DMatrix labelled(std::vector<float> values, std::uint64_t rows, std::uint64_t cols,
                              std::vector<float> labels, std::uint64_t targets = 1) {
  auto m = data::DMatrix::from_dense_vec(std::move(values), rows, cols);
  EXPECT_TRUE(m);
  auto with = std::move(*m).with_label_matrix(labels, targets);
  EXPECT_TRUE(with) << (with ? "" : with.error().display());
  return *std::move(with);
}

// Normal features, about `missing` of them NaN; labels from the first three
// features: a sum for regression, its sign for binary, its tercile for classes.
enum class Task : std::uint8_t { Regression, Binary, Classes3 };
inline data::DMatrix synthetic(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed, Task task,
                               double missing = 0.0) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<float> x(rows * cols);
  std::vector<float> y(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    float s = 0.0f;
    for (std::uint64_t c = 0; c < cols; ++c) {
      const float v = normal(gen);
      x[r * cols + c] = unit(gen) < missing ? NAN : v;
      if (c < 3) s += (c == 1 ? -0.5f : 1.0f) * v;
    }
    s += 0.3f * normal(gen);
    switch (task) {
      case Task::Regression: y[r] = s; break;
      case Task::Binary: y[r] = s > 0.0f ? 1.0f : 0.0f; break;
      case Task::Classes3: y[r] = s < -0.5f ? 0.0f : (s < 0.5f ? 1.0f : 2.0f); break;
    }
  }
  return labelled(std::move(x), rows, cols, std::move(y));
}

// The model's native binary form (uncompressed frame).
inline std::vector<std::uint8_t> native_bytes(const model::BoostedModel& m) {
  auto sections = model::native::sections(m);
  EXPECT_TRUE(sections);
  std::vector<std::uint8_t> out;
  if (sections) model::kNative.frame_into(std::move(*sections), out);
  return out;
}

inline std::string shown(const Result<TrainResult>& r) { return r ? std::string("trained") : r.error().display(); }

}  // namespace kelvara::training::testing
