// Squared, squared-log, pseudo-Huber and absolute error: cells computed by hand,
// intercepts, label checks, pointwise losses and the pseudo-Huber vector path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "loss_test_support.hpp"
#include "metric/factory.hpp"
#include "objective/absolute.hpp"
#include "objective/regression.hpp"
#include "simd/simd_test_support.hpp"

namespace kelvara::objective {
namespace {

using testing::Data;
using testing::error_of;
using testing::grads;

TEST(SquaredError, CellsAndIntercepts) {
  const SquaredError spw3(3.0f);
  // The factor applies to labels of exactly 1 only.
  auto g = grads(spw3, {0.5f, 0.5f}, Data{{1, 0.999f}, std::vector<float>{2, 2}});
  EXPECT_EQ(g[0], (GradPair{-3, 6}));
  EXPECT_EQ(g[1], (GradPair{(0.5f - 0.999f) * 2.0f, 2}));
  EXPECT_FLOAT_EQ(g[1].grad, -0.998f);
  EXPECT_TRUE(spw3.const_hess());

  const SquaredError plain;
  EXPECT_EQ(plain.base_margins_info(Data{{1, 2, 6}}.info()), std::vector<float>{3});
  EXPECT_EQ(plain.base_margins_info(Data{{1, 2, 6}, std::vector<float>{1, 1, 0}}.info()), std::vector<float>{1.5f});
  EXPECT_EQ(plain.base_margins_info(Data{{1, 2, 6}, std::vector<float>{0, 0, 0}}.info()), std::vector<float>{0});
  // A factor other than 1: a Newton step, (0 + 2 * 1) / (1 + 2).
  EXPECT_EQ(SquaredError(2.0f).base_margins_info(Data{{0, 1}}.info()), std::vector<float>{2.0f / 3.0f});

  const auto loss = *spw3.pointwise_loss();
  EXPECT_EQ(loss(0.5f, 1.0f), 3 * 0.5 * 0.25);
  EXPECT_EQ(loss(3.0f, 1.5f), 0.5 * 2.25);
  EXPECT_EQ(metric::EvalMetric::of_default(spw3.default_metric()).name(), "rmse");
}

TEST(SquaredLogError, ClampsAndHessianFloor) {
  const SquaredLogError loss;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto g = grads(loss, {-1.0f, -5.0f, nan, 9.0f, 1.0f}, Data{{0, 0, 0, 0, 1}, std::vector<float>{1, 1, 1, 1, 2}});
  // At or below -1 (and NaN) the margin is clamped to -0.99999899.
  EXPECT_NEAR(g[0].grad, -1.362e7f, 0.001e7f);
  EXPECT_NEAR(g[0].hess, 1.442e13f, 0.001e13f);
  EXPECT_EQ(g[1], g[0]);
  EXPECT_EQ(g[2], g[0]);
  // 1 - ln 10 < 0: the hessian is floored at 1e-6.
  EXPECT_FLOAT_EQ(g[3].grad, 0.23025851f);
  EXPECT_EQ(g[3].hess, 1e-6f);
  // At the label the gradient is 0 and the hessian 1 / (1 + p)^2, times the weight.
  EXPECT_EQ(g[4], (GradPair{0.0f, 0.5f}));

  EXPECT_EQ(error_of(loss.validate_info(Data{{0, -1}}.info())), "invalid labels: outside the objective's valid domain");
  EXPECT_TRUE(loss.validate_info(Data{{-0.999f}}.info()));
  EXPECT_FALSE(loss.pointwise_loss());
  EXPECT_EQ(metric::EvalMetric::of_default(loss.default_metric()).name(), "rmsle");
}

TEST(PseudoHuber, CellsAndPointwiseLoss) {
  const PseudoHuberLoss loss(1.0);
  auto g = grads(loss, {2, 1, 4}, Data{{2, 0, 0}, std::vector<float>{1, 1, 2}});
  EXPECT_EQ(g[0], (GradPair{0, 1}));
  EXPECT_EQ(g[1], (GradPair{0.70710677f, 0.35355338f}));
  EXPECT_NEAR(g[2].grad, 2.0f * 4.0f / std::sqrt(17.0f), 1e-6f);
  const auto point = *loss.pointwise_loss();
  EXPECT_DOUBLE_EQ(point(1.0f, 0.0f), 1.0 / (std::sqrt(2.0) + 1.0));
  EXPECT_EQ(metric::EvalMetric::of_default(loss.default_metric()).name(), "mphe");
  EXPECT_EQ(*metric::EvalMetric::of_default(loss.default_metric()).get<metric::HuberSlope>(), metric::HuberSlope{1.0});
  // Far from the label the gradient tends to the slope.
  EXPECT_NEAR(grads(PseudoHuberLoss(0.5), {1000}, Data{{0}})[0].grad, 0.5f, 1e-6f);
}

TEST(PseudoHuber, VectorPathEqualsScalarFormula) {
  for (std::size_t n : {3u, 16u, 37u}) {
    const auto m = simd::testing::uniform(n, -50, 50, 3);
    const auto y = simd::testing::uniform(n, -50, 50, 4);
    const auto w = simd::testing::uniform(n, 0, 3, 5);
    std::vector<GradPair> vec(n), ref(n);
    regression::pseudo_huber_range(m, y, Weights(w), 0.7f, vec, 0, n);
    regression::pseudo_huber_scalar(m, y, Weights(w), 0.7f, ref, 0, n);
    EXPECT_EQ(testing::bits(vec), testing::bits(ref)) << n;
  }
}

TEST(AbsoluteError, ScaledCells) {
  const AbsoluteError one;
  // S = sqrt 4 = 2, W = 4, d = 0.25.
  auto g = grads(one, {0, 0, 0, 0}, Data{{0, 0, 0, 4}});
  for (int r = 0; r < 3; ++r) EXPECT_EQ(g[r], (GradPair{0, 1})) << r;
  EXPECT_FLOAT_EQ(g[3].hess, 0.062378287f);
  EXPECT_FLOAT_EQ(g[3].grad, -0.24951315f);
  // Weights: a zero-weight row gets (0, 0) and is left out of the scale.
  g = grads(one, {0, 0, 0}, Data{{4, 0, 100}, std::vector<float>{2, 2, 0}});
  // S = 2 * 2 = 4, W = 4, d = 1: row 0 has e = -4.
  const float c = 1.0f / std::hypot(1.0f, -4.0f);
  EXPECT_EQ(g[0], (GradPair{(-4.0f * 2.0f) * c, 2.0f * c}));
  EXPECT_EQ(g[2], (GradPair{0, 0}));
  // All residuals 0: scales 0 and c = 1 for every cell.
  g = grads(one, {1, 2}, Data{{1, 2}});
  EXPECT_EQ(g[0], (GradPair{0, 1}));
}

TEST(AbsoluteError, InterceptsAndLabelColumns) {
  const AbsoluteError two(2);
  EXPECT_EQ(error_of(two.validate_info(Data{{1, 2}}.info())),
            "invalid labels: 1 label columns but the objective models 2");
  Data unlabelled;
  unlabelled.has_labels = false;
  EXPECT_EQ(error_of(two.validate_info(unlabelled.info())),
            "invalid labels: 1 label columns but the objective models 2");
  Data d{{0, 10, 0, 10, 3, 40}};
  d.n_targets = 2;
  EXPECT_TRUE(two.validate_info(d.info()));
  // Per column: the mean plus one Newton step of the smoothed loss at the mean.
  const auto b = two.base_margins_info(d.info());
  ASSERT_EQ(b.size(), 2u);
  EXPECT_GT(b[0], 0.0f);
  EXPECT_LT(b[0], 1.0f);  // pulled from the mean 1 towards the median 0
  EXPECT_LT(b[1], 20.0f);
  EXPECT_GT(b[1], 10.0f);
  // No rows, or no weight: zeros.
  EXPECT_EQ(two.base_margins_info(data::MetaInfo{}), (std::vector<float>{0, 0}));
  Data zero{{1, 2, 3, 4}, std::vector<float>{0, 0}};
  zero.n_targets = 2;
  EXPECT_EQ(two.base_margins_info(zero.info()), (std::vector<float>{0, 0}));
  EXPECT_EQ(AbsoluteError(0).n_outputs(), 1u);
  EXPECT_EQ(metric::EvalMetric::of_default(two.default_metric()).name(), "mae");
}

}  // namespace
}  // namespace kelvara::objective
