// Poisson, gamma and Tweedie: cells by hand, the exponential transform and its
// inverse, log-mean intercepts, label and base_score checks, pointwise losses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "loss_test_support.hpp"
#include "metric/factory.hpp"
#include "objective/count.hpp"

namespace kelvara::objective {
namespace {

using testing::Data;
using testing::error_of;
using testing::grads;
using testing::transformed;

TEST(CountLosses, CellsByHand) {
  const Poisson poisson;
  // The default delta step is 0.7 narrowed to float.
  EXPECT_EQ(poisson.max_delta_step(), 0.699999988f);
  // Margin 0 with label 2 gives grad exp(0) - 2 = -1, while the hessian is raised to exp(0.7) =
  // 2.0137527 by the delta step.
  auto g = grads(poisson, {0}, Data{{2}, std::vector<float>{1}});
  EXPECT_EQ(g[0].grad, -1.0f);
  EXPECT_FLOAT_EQ(g[0].hess, 2.0137527f);
  g = grads(Gamma(3.0f), {0, 0}, Data{{1, 2}});
  EXPECT_EQ(g[0], (GradPair{0, 3}));
  EXPECT_EQ(g[1], (GradPair{-1, 2}));
  // With power 1.5, margin 0 and label 2: grad = -2 + 1 = -1 and hess = -2 * (1 - 1.5) + (2 - 1.5)
  // = 1.5.
  EXPECT_EQ(grads(TweedieLoss(1.5), {0}, Data{{2}})[0], (GradPair{-1, 1.5f}));
}

TEST(CountLosses, TransformsAndBaseScore) {
  // The losses are allocated only to loop over one list of base pointers, and each is deleted at
  // the end of its pass.
  for (const Loss* loss : std::initializer_list<const Loss*>{new Poisson(), new Gamma(), new TweedieLoss(1.2)}) {
    EXPECT_EQ(transformed(&Loss::pred_transform, *loss, {0, 1})[1], std::exp(1.0f)) << loss->name();
    // exp(100) overflows float to +inf, and the infinity is passed on as it is.
    EXPECT_EQ(transformed(&Loss::margins_to_probs, *loss, {100})[0], std::numeric_limits<float>::infinity());
    const auto m = transformed(&Loss::probs_to_margins, *loss, {0.5f, 0.0f});
    EXPECT_FLOAT_EQ(m[0], -0.6931472f);
    // A zero mean maps to -inf through the logarithm.
    EXPECT_EQ(m[1], -std::numeric_limits<float>::infinity());
    // The base score must be strictly positive, and NaN is refused.
    for (double bad : {0.0, -1.0, std::nan("")})
      EXPECT_EQ(error_of(loss->validate_base_score(bad)),
                "invalid parameter `base_score`: is outside the objective's valid output domain");
    EXPECT_TRUE(loss->validate_base_score(0.5));
    // Log of the (weighted) mean label; a zero mean gives -inf.
    EXPECT_FLOAT_EQ(loss->base_margins_info(Data{{1, 2, 3}}.info())[0], std::log(2.0f));
    // The weighted mean is (1 + 2 + 2 * 3) / 4 = 2.25.
    EXPECT_FLOAT_EQ(loss->base_margins_info(Data{{1, 2, 3}, std::vector<float>{1, 1, 2}}.info())[0], std::log(2.25f));
    EXPECT_EQ(loss->base_margins_info(Data{{0, 0}}.info())[0], -std::numeric_limits<float>::infinity());
    delete loss;
  }
}

TEST(CountLosses, GammaNewtonIntercept) {
  const Gamma gamma(2.0f);
  // At margin 0: label 1 gives (0, 2), label 3 gives (-2, 3): step 2 / 5.
  const auto b = gamma.base_margins_info(Data{{1, 3}}.info());
  // The Newton sum is G = 0 - 2 and H = 2 + 3, a step of 0.4. The expected value sends that step
  // through float exp and log, as the loss does.
  EXPECT_EQ(b[0], std::log(std::exp(static_cast<float>(2.0 / 5.0))));
  data::MetaInfo broken = Data{{1, 3}}.info();
  // Five rows claimed against two labels give a NaN intercept.
  broken.n_rows = 5;
  EXPECT_TRUE(std::isnan(gamma.base_margins_info(broken)[0]));
}

TEST(CountLosses, LabelChecks) {
  const std::string refusal = "invalid labels: outside the objective's valid domain";
  // Poisson and Tweedie accept zero, negative zero included, and refuse negatives. Gamma needs
  // strictly positive labels, so both zeros are refused.
  EXPECT_TRUE(Poisson().validate_info(Data{{0, -0.0f, 3}}.info()));
  EXPECT_TRUE(TweedieLoss().validate_info(Data{{0, 3}}.info()));
  EXPECT_EQ(error_of(Poisson().validate_info(Data{{1, -0.5f}}.info())), refusal);
  EXPECT_EQ(error_of(TweedieLoss().validate_info(Data{{-1}}.info())), refusal);
  EXPECT_EQ(error_of(Gamma().validate_info(Data{{1, 0}}.info())), refusal);
  EXPECT_EQ(error_of(Gamma().validate_info(Data{{-0.0f}}.info())), refusal);
  EXPECT_TRUE(Gamma().validate_info(Data{{0.1f}}.info()));
}

TEST(CountLosses, PointwiseLossesAndMetrics) {
  EXPECT_NEAR((*Poisson().pointwise_loss())(0.0f, 2.0f), 0.3862944, 1e-7);
  // With label 0 the Poisson loss reduces to exp(margin).
  EXPECT_DOUBLE_EQ((*Poisson().pointwise_loss())(1.5f, 0.0f), std::exp(1.5));
  EXPECT_NEAR((*Gamma().pointwise_loss())(0.0f, 2.0f), 0.3068528, 1e-7);
  // The constructor argument multiplies the gamma loss: 3 times its value at margin 1 and label 1.
  EXPECT_NEAR((*Gamma(3.0f).pointwise_loss())(1.0f, 1.0f), 3 * (std::exp(-1.0) + 1.0 - 1.0), 1e-12);
  EXPECT_NEAR((*TweedieLoss(1.5).pointwise_loss())(0.0f, 2.0f), 0.3431458, 1e-7);
  // A power of 1 (also after narrowing) is the Poisson deviance.
  for (double rho : {1.0, 1.000000001})
    EXPECT_EQ((*TweedieLoss(rho).pointwise_loss())(0.3f, 2.0f), poisson_deviance(0.3f, 2.0f)) << rho;
  EXPECT_EQ(metric::EvalMetric::of_default(Poisson().default_metric()).name(), "poisson-nloglik");
  EXPECT_EQ(metric::EvalMetric::of_default(Gamma().default_metric()).name(), "gamma-nloglik");
  // The metric's power is the decimal the float prints as.
  EXPECT_EQ(*metric::EvalMetric::of_default(TweedieLoss(1.3).default_metric()).get<metric::TweediePower>(),
            metric::TweediePower{1.3});
  EXPECT_EQ(metric::EvalMetric::of_default(TweedieLoss(1.3).default_metric()).name(), "tweedie-nloglik@1.3");
}

}  // namespace
}  // namespace kelvara::objective
