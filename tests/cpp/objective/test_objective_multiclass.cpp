// Softmax: cells and probabilities by hand, the vector layouts of the transform
// against its scalar route, agreement of transform and gradient, intercepts and
// the label check.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "loss_test_support.hpp"
#include "metric/factory.hpp"
#include "objective/multiclass.hpp"
#include "simd/scalar.hpp"
#include "simd/simd_test_support.hpp"

namespace kelvara::objective {
namespace {

using testing::Data;
using testing::error_of;
using testing::grads;
using testing::transformed;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kFloor = std::bit_cast<float>(0x24E69595u);

TEST(Softmax, CellsByHand) {
  const Softmax k3(3, false);
  auto g = grads(k3, {0, 0, 0, 1, 2, 3}, Data{{1, 2}, std::vector<float>{2, 0}});
  EXPECT_EQ(g[0].grad, 0.6666667f);
  EXPECT_EQ(g[1].grad, -1.3333333f);
  EXPECT_EQ(g[2].grad, 0.6666667f);
  for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(g[j].hess, 0.8888888f);
  for (int j = 3; j < 6; ++j) EXPECT_EQ(g[j], (GradPair{0, kFloor})) << j;
  // Margins all -200: 1/K in the gradient and the transform alike.
  const Softmax k5(5, true);
  g = grads(k5, std::vector<float>(5, -200.0f), Data{{4}});
  EXPECT_FLOAT_EQ(g[0].grad, 0.2f);
  EXPECT_FLOAT_EQ(g[4].grad, -0.8f);
  EXPECT_EQ(transformed(&Loss::pred_transform, k5, std::vector<float>(5, -200.0f))[0], g[0].grad);
}

TEST(Softmax, TransformRoutes) {
  const Softmax k2(2, false);
  // Range above 80: scalar route; shifting the margins changes nothing.
  EXPECT_EQ(transformed(&Loss::pred_transform, k2, {1000, 0}), (std::vector<float>{1, 0}));
  const auto a = transformed(&Loss::pred_transform, k2, {3, 1});
  EXPECT_EQ(transformed(&Loss::pred_transform, k2, {13, 11}), a);
  EXPECT_FLOAT_EQ(a[0], 1.0f / (1.0f + std::exp(-2.0f)));
  // A NaN margin is ignored for the maximum but poisons its row only.
  const auto n = transformed(&Loss::margins_to_probs, Softmax(3, true), {0, kNaN, 0, 0, 0, 0});
  EXPECT_TRUE(std::isnan(n[0]));
  EXPECT_FLOAT_EQ(n[3], 1.0f / 3.0f);
}

// Per layout: the probabilities of the transform equal those the gradient uses
// (grad = p for classes other than the label, at weight 1), and rows that fail the
// range test equal the scalar route exactly.
TEST(Softmax, TransformMatchesGradientAndScalarRoute) {
  for (std::size_t k : {2u, 3u, 4u, 5u, 8u, 10u, 13u}) {
    const std::size_t rows = 23;
    auto m = simd::testing::uniform(rows * k, -10, 10, 40 + k);
    m[2 * k] = 95.0f;  // row 2 fails the range test
    m[6 * k + 1] = kNaN;  // row 6 fails: not finite
    const Softmax loss(k, true);
    const auto p = transformed(&Loss::pred_transform, loss, m);
    std::vector<float> y(rows, 0.0f);
    std::vector<GradPair> g(rows * k);
    loss.gradient(m, y, std::nullopt, g);
    auto reference = m;
    multiclass::softmax_rows_scalar(reference, k, 0, rows);
    for (std::size_t r = 0; r < rows; ++r) {
      float total = 0.0f;
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t i = r * k + j;
        if (r == 6) {
          EXPECT_TRUE(std::isnan(p[i]));
          continue;
        }
        if (j > 0) {
          EXPECT_EQ(g[i].grad, p[i]) << "k=" << k << " row " << r << " class " << j;
        }
        EXPECT_NEAR(p[i], reference[i], 1e-6f) << "k=" << k << " row " << r;
        if (r == 2) {
          EXPECT_EQ(p[i], reference[i]) << "k=" << k;
        }
        total += p[i];
      }
      if (r != 6) {
        EXPECT_NEAR(total, 1.0f, 1e-5f) << "k=" << k << " row " << r;
      }
    }
  }
}

// With equal margins every route gives exactly 1/K, so the scalar and vector
// gradient kernels must agree bit for bit, hessians included.
TEST(Softmax, ScalarAndVectorCellsAgreeOnEqualProbabilities) {
  for (std::size_t k : {2u, 3u, 4u, 8u, 12u}) {
    const std::size_t rows = 8;
    std::vector<float> m(rows * k, 0.25f), y(rows), w(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      y[r] = static_cast<float>(r % k);
      w[r] = 0.3f + 0.7f * static_cast<float>(r);
    }
    std::vector<GradPair> vec(rows * k), ref(rows * k);
    Softmax(k, false).gradient(m, y, Weights(w), vec);
    simd::scalar::softmax_gradient_rows_scalar(m, y, w, k, ref, 0, rows);
    EXPECT_EQ(testing::bits(vec), testing::bits(ref)) << k;
  }
}

TEST(Softmax, Intercepts) {
  const Softmax k2(2, false);
  const auto b = k2.base_margins_info(Data{{0, 0, 1}}.info());
  ASSERT_EQ(b.size(), 2u);
  // Shares count * (1 / T) in 64 bits, narrowed: 0.6666667 and 0.33333334.
  const float b0 = std::log(static_cast<float>(2.0 * (1.0 / 3.0)) + 1e-6f);
  const float b1 = std::log(static_cast<float>(1.0 * (1.0 / 3.0)) + 1e-6f);
  EXPECT_FLOAT_EQ(b0, -0.4054635f);
  EXPECT_FLOAT_EQ(b1, -1.0986092f);
  const float mean = b0 / 2.0f + b1 / 2.0f;
  EXPECT_EQ(b[0], b0 - mean);
  EXPECT_EQ(b[1], b1 - mean);
  EXPECT_NEAR(b[0], 0.3465728f, 1e-6f);
  // A class without rows gets ln(1e-6) before centring; out-of-range labels are skipped.
  const auto c = Softmax(3, false).base_margins_info(Data{{0, 1, 7}, std::vector<float>{1, 1, 2}}.info());
  EXPECT_NEAR(c[2] - c[0], std::log(1e-6f) - std::log(0.25f + 1e-6f), 1e-5f);
  // A base_score is every class's margin as it is.
  EXPECT_EQ(transformed(&Loss::probs_to_margins, k2, {0.5f, 0.5f}), (std::vector<float>{0.5f, 0.5f}));
}

TEST(Softmax, LabelCheckNamesAndMetric) {
  const Softmax k3(3, false);
  EXPECT_TRUE(k3.validate_info(Data{{-0.0f, 1, 2}}.info()));
  for (float bad : {2.5f, 3.0f, -1.0f, kNaN})
    EXPECT_EQ(error_of(k3.validate_info(Data{{0, bad}}.info())), "invalid labels: outside the objective's valid domain")
        << bad;
  EXPECT_EQ(k3.name(), "multi:softmax");
  EXPECT_EQ(Softmax(3, true).name(), "multi:softprob");
  EXPECT_EQ(k3.n_outputs(), 3u);
  EXPECT_EQ(metric::EvalMetric::of_default(k3.default_metric()).name(), "mlogloss");
}

}  // namespace
}  // namespace kelvara::objective
