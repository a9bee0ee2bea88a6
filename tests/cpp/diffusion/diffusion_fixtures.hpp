// Methods, configurations, labelled data and small fitted models for the
// diffusion tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "diffusion/model.hpp"
#include "diffusion/params.hpp"
#include "training_fixtures.hpp"

namespace kelvara::diffusion::testing {

// Builds a score method. The defaults are noise prediction, no noise-level feature, and uniform
// time sampling.
inline Method score(Sde sde, Parameterization param = NoisePrediction{}, bool noise_level = false,
                    TimeSampling times = {UniformTimes{}}) {
  return Method{ScoreConfig{sde, param, noise_level, times}};
}
inline Method flow(FlowPath path, TimeSampling times = {UniformTimes{}}, OdeSolver solver = OdeSolver::Euler) {
  return Method{FlowMatchingConfig{path, times, solver}};
}

inline Method ve() { return score(VarianceExploding{0.01, 20.0}); }
inline Method edm_default() {
  // Uses the same VE schedule as `ve`, with EDM at sigma_data 1, the noise-level feature on, and
  // log-normal noise times (mean -1.2, std 1.2).
  return score(VarianceExploding{0.01, 20.0}, Edm{1.0}, true, TimeSampling{LogNoiseNormal{-1.2, 1.2}});
}
inline Method vp_flow_heun() {
  return flow(VariancePreservingPath{0.1, 20.0}, TimeSampling{LogNoiseNormal{-1.2, 1.2}}, OdeSolver::Heun);
}

// The treeffuser preset cut to a few rounds, so that fits stay quick.
inline DiffusionParams quick(Method method, std::uint64_t rounds = 5) {
  // Starts from the preset and overrides only the method, the round count, and 4 repeats and 4
  // steps.
  DiffusionParams p = DiffusionParams::treeffuser();
  p.method = std::move(method);
  p.num_boost_round = rounds;
  p.n_repeats = 4;
  p.n_steps = 4;
  return p;
}

// x ~ U(-2, 2) in `cols` columns, y = 2 x0 + 0.5 N(0, 1) in `outputs`
// columns (output j adds j).
inline data::DMatrix linear_data(std::uint64_t rows, std::uint64_t cols = 1, std::uint64_t outputs = 1,
                                 std::uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  std::normal_distribution<float> normal;
  std::vector<float> x(rows * cols), y(rows * outputs);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) x[r * cols + c] = unit(gen);
    for (std::uint64_t j = 0; j < outputs; ++j) {
      // Every output depends only on column 0; the other columns carry no signal.
      y[r * outputs + j] = 2.0f * x[r * cols] + 0.5f * normal(gen) + static_cast<float>(j);
    }
  }
  return training::testing::labelled(std::move(x), rows, cols, std::move(y), outputs);
}

inline DiffusionModel fitted(const DiffusionParams& params, const data::DMatrix& data) {
  auto m = DiffusionModel::fit(params, data);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  // A failed fit is recorded with its message, and a default model is returned so that the test
  // keeps running.
  return m ? *std::move(m) : DiffusionModel{};
}

inline data::DMatrix features(std::vector<float> x, std::uint64_t rows, std::uint64_t cols) {
  auto m = data::DMatrix::from_dense_vec(std::move(x), rows, cols);
  EXPECT_TRUE(m);
  return *std::move(m);
}

template <class T>
std::string error_of(const Result<T>& r) {
  // Maps success to the literal "ok", so that valid and invalid cases compare as strings in one
  // table.
  return r ? std::string("ok") : r.error().display();
}
inline std::string error_of(const Status& s) { return s ? std::string("ok") : s.error().display(); }

}  // namespace kelvara::diffusion::testing
