// Quantile and expectile losses: smoothed pinball cells, sorted predictions and
// interpolated intercepts; the non-crossing expectile map, its inverse and gradients.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "loss_test_support.hpp"
#include "metric/factory.hpp"
#include "objective/quantile.hpp"

namespace kelvara::objective {
namespace {

using testing::Data;
using testing::error_of;
using testing::grads;
using testing::transformed;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Quantile, SmoothedPinballCells) {
  const Quantile median({0.5});
  // S = 2, W = 2, s = 1; z = +-25 and tanh rounds to +-1.
  auto g = grads(median, {0, 0}, Data{{-1, 1}});
  EXPECT_EQ(g[0], (GradPair{0.5f, 0.5f}));
  EXPECT_EQ(g[1], (GradPair{-0.5f, 0.5f}));
  // Margins equal to the labels: all scales 0, every cell (0, 0).
  EXPECT_EQ(grads(Quantile({0.1, 0.9}), {1, 1, 2, 2}, Data{{1, 2}}), (std::vector<GradPair>(4, GradPair{0, 0})));
  // A zero-weight row gets (0, 0) in all its cells; at z = 0 the hessian is 12.5 w.
  g = grads(Quantile({0.25, 0.75}), {0, 0, 4, 5}, Data{{4, 0}, std::vector<float>{0, 2}});
  EXPECT_EQ(g[0], (GradPair{0, 0}));
  EXPECT_EQ(g[1], (GradPair{0, 0}));
  // Row 1: s = (2 sqrt 4 / 2)^2 = 4 and (2 sqrt 5 / 2)^2 = 5 (as floats).
  const float s0 = 4.0f, z0 = 4.0f / (s0 * 0.04f);
  EXPECT_EQ(g[2].grad, (s0 * 0.5f) * ((std::tanh(z0) + 1.0f) - 0.5f) * 2.0f);
  EXPECT_EQ(g[2].hess, 12.5f * (std::tanh(z0) / z0) * 2.0f);
  EXPECT_EQ(grads(median, {3, 1}, Data{{3, 3}})[0], (GradPair{0.0f, 12.5f}));
}

TEST(Quantile, TransformSortsRows) {
  const Quantile q({0.1, 0.5, 0.9});
  EXPECT_EQ(transformed(&Loss::pred_transform, q, {3, 1, 2, 9, 8, 7, 5}), (std::vector<float>{1, 2, 3, 7, 8, 9, 5}));
  const auto with_nan = transformed(&Loss::pred_transform, q, {1, kNaN, 0});
  EXPECT_EQ(with_nan[0], 1);
  EXPECT_TRUE(std::isnan(with_nan[1]));
  EXPECT_EQ(with_nan[2], 0);
  EXPECT_EQ(transformed(&Loss::probs_to_margins, q, {3, 1, 2}), (std::vector<float>{3, 1, 2}));
}

TEST(Quantile, Intercepts) {
  const Quantile q({0.1, 0.5, 0.9});
  EXPECT_EQ(q.base_margins_info(Data{{4, 2, 1, 3}}.info()), (std::vector<float>{1, 2.5f, 4}));
  EXPECT_EQ(Quantile({0.5}).base_margins_info(Data{{1, 2, 3}, std::vector<float>{1, 1, 2}}.info()),
            std::vector<float>{2});
  const auto none = q.base_margins_info(data::MetaInfo{});
  ASSERT_EQ(none.size(), 3u);
  for (float v : none) EXPECT_TRUE(std::isnan(v));
}

TEST(QuantileExpectile, LabelColumnsAndMetrics) {
  Data two{{1, 2, 3, 4}};
  two.n_targets = 2;
  for (const Loss* loss : std::initializer_list<const Loss*>{new Quantile({0.5}), new Expectile({0.5})}) {
    EXPECT_EQ(error_of(loss->validate_info(two.info())), "invalid labels: 2 label columns but the objective models 1");
    EXPECT_TRUE(loss->validate_info(data::MetaInfo{}));
    delete loss;
  }
  EXPECT_EQ(metric::EvalMetric::of_default(Quantile({0.1, 0.9}).default_metric()),
            metric::EvalMetric::quantile({0.1, 0.9}));
  EXPECT_EQ(metric::EvalMetric::of_default(Expectile({0.3}).default_metric()), metric::EvalMetric::expectile({0.3}));
}

TEST(Expectile, TransformAndInverse) {
  const Expectile e({0.2, 0.8});
  const auto q = transformed(&Loss::pred_transform, e, {0, 0, 1});
  EXPECT_EQ(q[0], 0.0f);
  EXPECT_FLOAT_EQ(q[1], 0.69314818f);
  EXPECT_EQ(q[2], 1.0f);  // the partial row is left alone
  const auto back = transformed(&Loss::probs_to_margins, e, {0, q[1]});
  EXPECT_EQ(back[0], 0.0f);
  EXPECT_NEAR(back[1], 0.0f, 1e-5f);
  // A base_score for three levels: the gaps are 0, floored at 1e-6.
  const auto m = transformed(&Loss::probs_to_margins, Expectile({0.1, 0.5, 0.9}), {2, 2, 2});
  EXPECT_EQ(m[0], 2.0f);
  EXPECT_NEAR(m[1], -13.8155f, 1e-3f);
  EXPECT_EQ(m[2], m[1]);
  // softplus never overflows for large margins.
  EXPECT_EQ(softplus(100.0f), 100.0f);
  EXPECT_FLOAT_EQ(softplus(-100.0f), std::exp(-100.0f));
}

TEST(Expectile, Gradients) {
  // One level is a weighted asymmetric squared error.
  EXPECT_EQ(grads(Expectile({0.5}), {0}, Data{{1}})[0], (GradPair{-0.5f, 0.5f}));
  EXPECT_EQ(grads(Expectile({0.5}), {0}, Data{{1}, std::vector<float>{0}})[0], (GradPair{0, 0}));
  // Two levels at margins (0, 0): q = (0, ln 2 + 1e-6); label 0.5 lies between.
  const Expectile e({0.2, 0.7});
  const auto g = grads(e, {0, 0}, Data{{0.5f}, std::vector<float>{2}});
  const float q1 = 0.0f + softplus(0.0f) + 1e-6f;
  const float r0 = -0.5f, r1 = q1 - 0.5f;
  const float b0 = 0.2f, b1 = 1.0f - 0.7f;
  EXPECT_EQ(g[0].grad, 2.0f * (r0 * b0) + 2.0f * (r1 * b1));
  EXPECT_EQ(g[0].hess, 2.0f * b0 + 2.0f * b1);
  EXPECT_EQ(g[1].grad, 2.0f * (r1 * b1) * 0.5f);
  EXPECT_EQ(g[1].hess, 2.0f * b1 * 0.25f);
}

TEST(Expectile, InterceptsAreOrderedMargins) {
  const Expectile e({0.1, 0.5, 0.9});
  const auto m = e.base_margins_info(Data{{0, 1, 2, 10}}.info());
  ASSERT_EQ(m.size(), 3u);
  auto q = m;
  e.pred_transform(q);
  EXPECT_LT(q[0], q[1]);
  EXPECT_LT(q[1], q[2]);
  // The middle level estimates the mean 3.25 (one exact Newton step).
  EXPECT_NEAR(q[1], 3.25f, 1e-4f);
  // Without labels: t = 0 and no cells, so (0, floor gap, floor gap) in margins.
  const auto empty = e.base_margins_info(data::MetaInfo{});
  EXPECT_EQ(empty[0], 0.0f);
  EXPECT_NEAR(empty[1], -13.8155f, 1e-3f);
}

}  // namespace
}  // namespace kelvara::objective
