// Elementwise gradient kernels: the scalar reference formulas on known values, the
// vector paths against a lane-by-lane model of their formulas, the routing of
// groups and tails, and the parallel dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "simd/gradient.hpp"
#include "simd/scalar.hpp"
#include "simd_test_support.hpp"
#include "thread_fixtures.hpp"

namespace kelvara::simd {
namespace {

using testing::exp_model;
using testing::ulps;

const float kFloor = std::bit_cast<float>(0x24E69595u);

std::vector<GradPair> run_scalar(void (*kernel)(std::span<const float>, std::span<const float>, std::span<const float>,
                                                float, std::span<GradPair>, std::size_t, std::size_t),
                                 const std::vector<float>& m, const std::vector<float>& y, const std::vector<float>& w,
                                 float param) {
  std::vector<GradPair> out(m.size());
  kernel(m, y, w, param, out, 0, m.size());
  return out;
}

TEST(ScalarGradient, KnownValues) {
  // Logistic, scale_pos_weight 1: margin 0, label 1, weight 2 -> (-1, 0.5); label 0 -> (0.5, 0.25).
  auto g = run_scalar(scalar::logistic_gradient, {0, 0}, {1, 0}, {2, 1}, 1.0f);
  EXPECT_EQ(g[0], (GradPair{-1.0f, 0.5f}));
  EXPECT_EQ(g[1], (GradPair{0.5f, 0.25f}));
  // scale_pos_weight 4 without weights: only an exact 1 is weighted.
  g = run_scalar(scalar::logistic_gradient, {0, 0, 0}, {1, 0, 0.9999999f}, {}, 4.0f);
  EXPECT_EQ(g[0], (GradPair{-2.0f, 1.0f}));
  EXPECT_EQ(g[1], (GradPair{0.5f, 0.25f}));
  EXPECT_EQ(g[2].hess, 0.25f);
  // Extreme margins: the exponent cap keeps p tiny but positive; p = 1 floors the hessian.
  g = run_scalar(scalar::logistic_gradient, {-1000, 1000, 100, std::numeric_limits<float>::quiet_NaN()}, {0, 1, 1, 0},
                 {3, 3, 1, 1}, 1.0f);
  const float tiny = 1.0f / (1.0f + std::exp(std::bit_cast<float>(0x42B16666u)));
  EXPECT_GT(tiny, 0.0f);
  EXPECT_EQ(g[0], (GradPair{3.0f * tiny, 3.0f * kFloor}));
  EXPECT_EQ(g[1], (GradPair{0.0f, 3.0f * kFloor}));
  EXPECT_EQ(g[2], (GradPair{0.0f, kFloor}));
  EXPECT_EQ(g[3].grad, tiny);  // a NaN margin takes the cap too

  // Poisson with delta 0.7f: margin 0, label 2 -> (-1, e^0.7).
  g = run_scalar(scalar::poisson_gradient, {0}, {2}, {}, 0.699999988f);
  EXPECT_EQ(g[0].grad, -1.0f);
  EXPECT_FLOAT_EQ(g[0].hess, 2.0137527f);
  // Gamma with scale_pos_weight 3: label 1 -> (0, 3); label 2 -> (-1, 2).
  g = run_scalar(scalar::gamma_gradient, {0, 0}, {1, 2}, {}, 3.0f);
  EXPECT_EQ(g[0], (GradPair{0.0f, 3.0f}));
  EXPECT_EQ(g[1], (GradPair{-1.0f, 2.0f}));
  // Tweedie rho 1.5, margin 0, label 2 -> (-1, 1.5).
  g = run_scalar(scalar::tweedie_gradient, {0}, {2}, {}, 1.5f);
  EXPECT_EQ(g[0], (GradPair{-1.0f, 1.5f}));
}

// Lane-by-lane model of each vector path (the documented formulas with the modelled
// exponential) and the exponent arguments its guard tests.
struct Kernel {
  const char* name;
  void (*scalar)(std::span<const float>, std::span<const float>, std::span<const float>, float, std::span<GradPair>,
                 std::size_t, std::size_t);
  void (*range)(std::span<const float>, std::span<const float>, std::span<const float>, float, std::span<GradPair>,
                std::size_t, std::size_t);
  void (*all)(std::span<const float>, std::span<const float>, std::span<const float>, float, std::span<GradPair>);
  float param;
  // Exponent arguments of one element (both must pass the guard).
  std::function<std::pair<float, float>(float)> args;
  std::function<GradPair(float, float, float, float)> model;  // (m, y, w, param)
};

std::vector<Kernel> kernels() {
  return {
      {"logistic", scalar::logistic_gradient, logistic_gradient_range, logistic_gradient, 2.5f,
       [](float m) { return std::pair{m, m}; },
       [](float m, float y, float w, float spw) {
         const float ws = y == 1.0f ? w * spw : w;
         const float e = exp_model(-std::fabs(m));
         const float p = (m >= 0 ? 1.0f : e) / (1.0f + e);
         return GradPair{ws * (p - y), ws * std::max(p * (1.0f - p), kFloor)};
       }},
      {"poisson", scalar::poisson_gradient, poisson_gradient_range, poisson_gradient, 0.7f,
       [](float m) { return std::pair{m, m + 0.7f}; },
       [](float m, float y, float w, float d) { return GradPair{w * (exp_model(m) - y), w * exp_model(m + d)}; }},
      {"gamma", scalar::gamma_gradient, gamma_gradient_range, gamma_gradient, 3.0f,
       [](float m) { return std::pair{m, m}; },
       [](float m, float y, float w, float spw) {
         const float ws = y == 1.0f ? w * spw : w;
         const float r = y * exp_model(-m);
         return GradPair{ws * (1.0f - r), ws * r};
       }},
      {"tweedie", scalar::tweedie_gradient, tweedie_gradient_range, tweedie_gradient, 1.3f,
       [](float m) { return std::pair{(1.0f - 1.3f) * m, (2.0f - 1.3f) * m}; },
       [](float m, float y, float w, float rho) {
         const float a = exp_model((1.0f - rho) * m), b = exp_model((2.0f - rho) * m);
         return GradPair{w * (b - y * a), w * ((2.0f - rho) * b - (1.0f - rho) * y * a)};
       }},
  };
}

bool in_guard(float x) { return std::fabs(x) <= 80.0f; }

TEST(VectorGradient, GroupsFollowTheModelOrTheScalarKernelBitForBit) {
  const std::size_t n = 4003;  // a tail of three
  auto m = testing::uniform(n, -12.0f, 12.0f, 1);
  auto w = testing::uniform(n, 0.0f, 3.0f, 2);
  auto y = testing::uniform(n, 0.0f, 4.0f, 3);
  for (std::size_t i = 0; i < n; i += 7) y[i] = 1.0f;  // exact positives for scale_pos_weight
  // Out-of-range and NaN margins in a few groups; the group's other rows must follow.
  m[8] = 81.0f;
  m[21] = -500.0f;
  m[42] = std::numeric_limits<float>::quiet_NaN();
  m[n - 1] = 300.0f;
  for (const auto& k : kernels()) {
    for (bool weighted : {true, false}) {
      const std::vector<float> ws = weighted ? w : std::vector<float>{};
      std::vector<GradPair> vec(n), ref = run_scalar(k.scalar, m, y, ws, k.param);
      k.range(m, y, ws, k.param, vec, 0, n);
      std::size_t vector_groups = 0;
      for (std::size_t g = 0; g < n; g += 4) {
        bool pass = g + 4 <= n;
        for (std::size_t i = g; i < std::min(n, g + 4) && pass; ++i) {
          auto [a, b] = k.args(m[i]);
          pass = in_guard(a) && in_guard(b);
        }
        vector_groups += pass;
        for (std::size_t i = g; i < std::min(n, g + 4); ++i) {
          const GradPair want = pass ? k.model(m[i], y[i], weighted ? w[i] : 1.0f, k.param) : ref[i];
          ASSERT_EQ(std::bit_cast<std::uint64_t>(vec[i]), std::bit_cast<std::uint64_t>(want))
              << k.name << " row " << i << (pass ? " (vector)" : " (scalar)");
          if (pass) {
            // The two routes agree up to the exponentials' last bits.
            EXPECT_NEAR(vec[i].grad, ref[i].grad, 4e-6f * (1.0f + std::fabs(ref[i].grad))) << k.name << i;
            EXPECT_NEAR(vec[i].hess, ref[i].hess, 4e-6f * (1.0f + std::fabs(ref[i].hess))) << k.name << i;
          }
        }
      }
      EXPECT_GT(vector_groups, n / 4 - 6) << k.name;
    }
  }
}

TEST(VectorGradient, ShortRangesAndOnlyTheirOwnCells) {
  const auto m = testing::uniform(64, -3.0f, 3.0f, 4);
  const auto y = testing::uniform(64, 0.0f, 1.0f, 5);
  for (const auto& k : kernels()) {
    // Fewer than 16 elements: the scalar kernel exactly.
    std::vector<GradPair> vec(64, GradPair{-7.0f, -7.0f}), ref(64, GradPair{-7.0f, -7.0f});
    k.range(m, y, {}, k.param, vec, 10, 25);
    k.scalar(m, y, {}, k.param, ref, 10, 25);
    EXPECT_EQ(vec, ref) << k.name;
    // A longer range writes exactly [start, end); groups count from start, so the
    // last two cells are a scalar tail.
    std::vector<GradPair> part(64, GradPair{-7.0f, -7.0f}), tail(64);
    k.range(m, y, {}, k.param, part, 5, 47);
    k.scalar(m, y, {}, k.param, tail, 45, 47);
    for (std::size_t i = 0; i < 64; ++i) {
      if (i < 5 || i >= 47)
        EXPECT_EQ(part[i], (GradPair{-7.0f, -7.0f})) << k.name << i;
      else if (i >= 45)
        EXPECT_EQ(part[i], tail[i]) << k.name << i;
      else
        EXPECT_EQ(part[i], k.model(m[i], y[i], 1.0f, k.param)) << k.name << i;
    }
  }
}

TEST(VectorGradient, ParallelDispatchMatchesOneThread) {
  for (std::size_t n : {std::size_t{16383}, std::size_t{16384}, std::size_t{20000}, std::size_t{24576}}) {
    auto m = testing::uniform(n, -90.0f, 90.0f, 6);  // some groups out of range
    auto y = testing::uniform(n, 0.0f, 2.0f, 7);
    auto w = testing::uniform(n, 0.5f, 1.5f, 8);
    for (const auto& k : kernels()) {
      std::vector<GradPair> one(n), many(n), seq(n);
      pool::testing::on_threads(1, [&] { k.all(m, y, w, k.param, one); });
      pool::testing::on_threads(4, [&] { k.all(m, y, w, k.param, many); });
      k.range(m, y, w, k.param, seq, 0, n);
      ASSERT_EQ(one, seq) << k.name << " n=" << n;
      ASSERT_EQ(many, seq) << k.name << " n=" << n;
    }
  }
}

}  // namespace
}  // namespace kelvara::simd
