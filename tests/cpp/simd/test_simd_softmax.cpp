// Softmax gradient rows: the scalar kernel on known rows and the vector layouts
// (four rows per group for 2 to 4 classes, four classes per step from 8) against a
// model of their formulas, with failing rows handed to the scalar kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "simd/scalar.hpp"
#include "simd/softmax.hpp"
#include "simd_test_support.hpp"

namespace kelvara::simd {
namespace {

using testing::exp_model;

const float kFloor = std::bit_cast<float>(0x24E69595u);

std::vector<GradPair> scalar_rows(const std::vector<float>& m, const std::vector<float>& y, const std::vector<float>& w,
                                  std::size_t k) {
  std::vector<GradPair> out(m.size());
  scalar::softmax_gradient_rows_scalar(m, y, w, k, out, 0, y.size());
  return out;
}

TEST(SoftmaxScalar, KnownRows) {
  // Three equal margins, label 1, weight 2.
  auto g = scalar_rows({0, 0, 0}, {1}, {2}, 3);
  EXPECT_FLOAT_EQ(g[0].grad, 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(g[1].grad, -4.0f / 3.0f);
  EXPECT_FLOAT_EQ(g[2].grad, 2.0f / 3.0f);
  for (const auto& c : g) EXPECT_FLOAT_EQ(c.hess, 0.8888888f);
  // Weight 0: gradient 0 and the floor in every class.
  g = scalar_rows({1, 2, 3}, {0}, {0}, 3);
  for (const auto& c : g) EXPECT_EQ(c, (GradPair{0.0f, kFloor}));
  // All margins -200: p = 1/k.
  g = scalar_rows(std::vector<float>(5, -200.0f), {4}, {}, 5);
  for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(g[j].grad, 0.2f);
  EXPECT_FLOAT_EQ(g[4].grad, 0.2f - 1.0f);
  // Labels are truncated; negative and NaN labels mean class 0.
  for (float label : {1.9f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
    g = scalar_rows({0, 0}, {label}, {}, 2);
    const int c = label > 1.0f ? 1 : 0;
    EXPECT_EQ(g[c].grad, -0.5f) << label;
    EXPECT_EQ(g[1 - c].grad, 0.5f) << label;
  }
  // A wide row: shifted by its maximum, no overflow.
  g = scalar_rows({1000.0f, 0.0f}, {0}, {}, 2);
  EXPECT_EQ(g[0], (GradPair{0.0f, kFloor}));
  EXPECT_EQ(g[1], (GradPair{0.0f, kFloor}));
}

// The vector route of one row, with the modelled exponential.
std::vector<GradPair> model_row(const float* m, std::size_t k, float label, float w) {
  const float top = *std::max_element(m, m + k);
  std::vector<float> e(k);
  float sum;
  if (k <= 4) {
    for (std::size_t j = 0; j < k; ++j) e[j] = exp_model(m[j] - top);
    sum = e[0];
    for (std::size_t j = 1; j < k; ++j) sum += e[j];
  } else {
    const std::size_t whole = k / 4 * 4;
    float lane[4] = {0, 0, 0, 0};
    for (std::size_t j = 0; j < whole; ++j) lane[j % 4] += e[j] = exp_model(m[j] - top);
    sum = (lane[0] + lane[2]) + (lane[1] + lane[3]);
    for (std::size_t j = whole; j < k; ++j) sum += e[j] = std::exp(m[j] - top);
  }
  const float r = 1.0f / sum;
  std::vector<GradPair> out(k);
  for (std::size_t j = 0; j < k; ++j) {
    const float p = e[j] * r;
    out[j] = {(j == static_cast<std::size_t>(label) ? p - 1.0f : p) * w, std::max(2.0f * p * (1.0f - p) * w, kFloor)};
  }
  return out;
}

bool row_passes(const float* m, std::size_t k) {
  for (std::size_t j = 0; j < k; ++j)
    if (!std::isfinite(m[j])) return false;
  return *std::max_element(m, m + k) - *std::min_element(m, m + k) <= 80.0f;
}

TEST(SoftmaxVector, LayoutsFollowTheModelOrTheScalarKernel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t k : {2, 3, 4, 5, 7, 8, 9, 13}) {
    const std::size_t rows = 41;
    auto m = testing::uniform(rows * k, -30.0f, 30.0f, 10 + k);
    auto w = testing::uniform(rows, 0.0f, 2.0f, 11);
    std::vector<float> y(rows);
    for (std::size_t r = 0; r < rows; ++r) y[r] = static_cast<float>(r % k);
    m[5 * k] = nan;            // row 5 fails: non-finite
    m[9 * k + 1] = 70.0f;      // row 9 fails: range above 80
    m[9 * k] = -20.0f;
    for (std::size_t j = 0; j < k; ++j) m[13 * k + j] = -200.0f;  // all equal: p = 1/k
    const auto ref = scalar_rows(m, y, w, k);
    std::vector<GradPair> vec(m.size());
    softmax_gradient_rows(m, y, w, k, vec, 0, rows);
    for (std::size_t r = 0; r < rows; ++r) {
      bool vector_route;
      if (k >= 8) {
        vector_route = row_passes(&m[r * k], k);
      } else if (k >= 2 && k <= 4) {
        const std::size_t g = r / 4 * 4;
        vector_route = g + 4 <= rows;
        for (std::size_t q = g; q < g + 4 && vector_route; ++q) vector_route = row_passes(&m[q * k], k);
      } else {
        vector_route = false;
      }
      const auto want = vector_route ? model_row(&m[r * k], k, y[r], w[r])
                                     : std::vector<GradPair>(ref.begin() + r * k, ref.begin() + (r + 1) * k);
      for (std::size_t j = 0; j < k; ++j) {
        const GradPair got = vec[r * k + j];
        if (std::isnan(want[j].grad)) {
          EXPECT_TRUE(std::isnan(got.grad));
          continue;
        }
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want[j]))
            << "k=" << k << " row " << r << " class " << j << (vector_route ? " (vector)" : " (scalar)");
        EXPECT_NEAR(got.grad, ref[r * k + j].grad, 1e-6f * 4) << "k=" << k << " row " << r;
        EXPECT_NEAR(got.hess, ref[r * k + j].hess, 1e-6f * 4) << "k=" << k << " row " << r;
      }
    }
    for (std::size_t j = 0; j < k; ++j)
      EXPECT_FLOAT_EQ(vec[13 * k + j].grad, (j == 13 % k ? 1.0f / k - 1.0f : 1.0f / k) * w[13]) << k;
  }
}

TEST(SoftmaxVector, ShortInputsUseTheScalarKernel) {
  // Two rows of 4 classes hold 8 values: scalar throughout, bit for bit.
  const auto m = testing::uniform(8, -3.0f, 3.0f, 12);
  const std::vector<float> y = {1, 3};
  const auto ref = scalar_rows(m, y, {}, 4);
  std::vector<GradPair> vec(8);
  softmax_gradient_rows(m, y, {}, 4, vec, 0, 2);
  EXPECT_EQ(vec, ref);
}

}  // namespace
}  // namespace kelvara::simd
