// Logistic and hinge losses: cells computed by hand, the vector and scalar routes of
// the sigmoid, clamped logits, intercepts, label and base_score checks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "loss_test_support.hpp"
#include "metric/factory.hpp"
#include "objective/classification.hpp"
#include "simd/scalar.hpp"
#include "simd/simd_test_support.hpp"

namespace kelvara::objective {
namespace {

using testing::Data;
using testing::error_of;
using testing::grads;
using testing::transformed;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// The floored hessian the logistic loss reports when p * (1 - p) vanishes, given by its bit
// pattern so that the comparison is exact. It scales with the row weight.
const float kFloor = std::bit_cast<float>(0x24E69595u);

// One class covers three kinds. BinaryLogitRaw leaves margins untransformed, and RegLogistic
// differs from BinaryLogistic in its default metric.
const LogisticLoss kBinary(LogisticKind::BinaryLogistic);
const LogisticLoss kRaw(LogisticKind::BinaryLogitRaw);
const LogisticLoss kReg(LogisticKind::RegLogistic);

// Expected cells follow grad = w * (p - y) and hess = w * p * (1 - p) with p the sigmoid of the
// margin. Row 0 is p = 0.5, y = 1, w = 2, giving (-1, 0.5). Row 1 is y = 0, w = 1, giving (0.5,
// 0.25). Row 2 has margin 100, where p is exactly 1 in float, so the gradient is 0 and the hessian
// falls to the floor instead of 0.
TEST(Logistic, CellsByHand) {
  auto g = grads(kBinary, {0, 0, 100}, Data{{1, 0, 1}, std::vector<float>{2, 1, 1}});
  EXPECT_EQ(g[0], (GradPair{-1, 0.5f}));
  EXPECT_EQ(g[1], (GradPair{0.5f, 0.25f}));
  EXPECT_EQ(g[2], (GradPair{0, kFloor}));  // p rounds to 1
  // The second constructor argument scales only label-1 rows: grad 4 * (0.5 - 1) = -2 and hess 4 *
  // 0.25 = 1. The label-0 row keeps (0.5, 0.25).
  const LogisticLoss spw4(LogisticKind::BinaryLogistic, 4.0f);
  g = grads(spw4, {0, 0}, Data{{1, 0}});
  EXPECT_EQ(g[0], (GradPair{-2, 1}));
  EXPECT_EQ(g[1], (GradPair{0.5f, 0.25f}));
  // Long inputs take the four-lane route: the same values up to the exponential's last bit.
  std::vector<float> m(40, 0.0f), y(40, 1.0f);
  m[7] = 100.0f;  // its group goes to the scalar kernel
  // Forty rows of label 1 with weight 2. Margin 0 gives 2 * (0.5 - 1) = -1 and 2 * 0.25 = 0.5, and
  // the saturated row gives twice the floor.
  g = grads(kBinary, m, Data{y, std::vector<float>(40, 2.0f)});
  EXPECT_EQ(g[0], (GradPair{-1, 0.5f}));
  EXPECT_EQ(g[7], (GradPair{0, 2 * kFloor}));
}

TEST(Logistic, SigmoidRoutes) {
  // A margin of -1000 does not reach 0: the exponent is capped, as in the scalar reference below,
  // so the result is 1 / (1 + exp(cap)), a subnormal.
  EXPECT_EQ(transformed(&Loss::pred_transform, kBinary, {-1000, 0, 1000}),
            (std::vector<float>{3.0066358e-39f, 0.5f, 1.0f}));
  EXPECT_EQ(transformed(&Loss::pred_transform, kRaw, {-1000, 0, 1000}), (std::vector<float>{-1000, 0, 1000}));
  // From 16 values, groups within [-80, 80] take the polynomial exponential.
  auto x = simd::testing::uniform(37, -30, 30, 9);
  // A value above 80 pushes indices 0 to 3 off the polynomial route.
  x[2] = 85.0f;  // group 0 goes to the C library
  const auto p = transformed(&Loss::eval_transform, kReg, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float scalar = 1.0f / (1.0f + std::exp(std::fmin(-x[i], simd::scalar::kLogisticExpCap)));
    // Indices 0 to 3 form the group holding 85, and index 36 is the tail past nine full groups of
    // four (37 = 9 * 4 + 1). Both go through the scalar formula and must match it bit for bit.
    if (i < 4 || i >= 36) {
      EXPECT_EQ(p[i], scalar) << i;
    } else {
      // The vector route takes e = exp(-|x|) and returns 1 / (1 + e) for x >= 0 or e / (1 + e) for
      // x < 0, so the exponential never overflows. It may differ from the scalar result by about
      // one float step.
      const float e = simd::testing::exp_model(-std::fabs(x[i]));
      EXPECT_EQ(p[i], (x[i] >= 0 ? 1.0f : e) / (e + 1.0f)) << i;
      EXPECT_NEAR(p[i], scalar, 2e-7f) << i;
    }
  }
  // The gradient's p equals the transform's on the same route.
  std::vector<GradPair> g(37);
  // With all labels 0 and no weights, grad = p - 0, so it must equal the transform's output
  // exactly.
  kReg.gradient(x, std::vector<float>(37, 0.0f), std::nullopt, g);
  for (std::size_t i = 0; i < 37; ++i) EXPECT_EQ(g[i].grad, p[i]) << i;
}

TEST(Logistic, ClampedLogit) {
  // The probabilities 0 and 1 give finite margins rather than infinities, and the two values are
  // not mirror images.
  const auto m = transformed(&Loss::probs_to_margins, kBinary, {0, 1, 0.5f, kNaN});
  EXPECT_FLOAT_EQ(m[0], -13.815510f);
  EXPECT_FLOAT_EQ(m[1], 13.745160f);
  // A probability of 0.5 must give negative zero. The bits are compared because EXPECT_EQ treats
  // -0 and +0 as equal.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(m[2]), std::bit_cast<std::uint32_t>(-0.0f));
  EXPECT_TRUE(std::isnan(m[3]));
  EXPECT_EQ(transformed(&Loss::probs_to_margins, kRaw, {0, 1}), (std::vector<float>{0, 1}));
  EXPECT_EQ(transformed(&Loss::margins_to_probs, kBinary, {0}), std::vector<float>{0.5f});
}

// Labels 0, 0, 0, 1 have mean 0.25, and logit(0.25) = ln(0.25 / 0.75) = -ln 3 = -1.0986123. The
// raw kind returns the mean itself.
TEST(Logistic, Intercepts) {
  const Data d{{0, 0, 0, 1}};
  EXPECT_EQ(kBinary.base_margins_info(d.info()), std::vector<float>{-1.0986123f});
  EXPECT_EQ(kReg.base_margins_info(d.info()), std::vector<float>{-1.0986123f});
  EXPECT_EQ(kRaw.base_margins_info(d.info()), std::vector<float>{0.25f});
  // All-zero labels give the same finite clamped margin as probs_to_margins(0), not -inf.
  EXPECT_FLOAT_EQ(kBinary.base_margins_info(Data{{0, 0}}.info())[0], -13.815510f);
  // A weighted positive class: the Newton step from margin 0, then the logit of its sigmoid.
  const LogisticLoss spw3(LogisticKind::BinaryLogistic, 3.0f);
  // G = 3 * -0.5 + 0.5 = -1, H = 3 * 0.25 + 0.25 = 1: step 1.
  std::vector<float> want{1.0f};
  // The expected value is the Newton step sent through the sigmoid and back through the clamped
  // logit, so it carries the same float rounding as the loss.
  spw3.pred_transform(want);
  spw3.probs_to_margins(want);
  EXPECT_EQ(spw3.base_margins_info(Data{{1, 0}}.info()), want);
  // The raw kind returns the Newton step itself, with no round trip.
  EXPECT_EQ(LogisticLoss(LogisticKind::BinaryLogitRaw, 3.0f).base_margins_info(Data{{1, 0}}.info()),
            std::vector<float>{1.0f});
  data::MetaInfo broken = d.info();
  // A row count that disagrees with the four labels must give a NaN intercept rather than read
  // past the labels.
  broken.n_rows = 9;
  EXPECT_TRUE(std::isnan(spw3.base_margins_info(broken)[0]));
}

TEST(Logistic, Checks) {
  // Every kind accepts labels in [0, 1], fractional ones included, and refuses values just outside
  // that range as well as NaN.
  for (const LogisticLoss* loss : {&kBinary, &kReg, &kRaw}) {
    for (float bad : {1.5f, -0.0001f, kNaN})
      EXPECT_EQ(error_of(loss->validate_info(Data{{0, bad}}.info())),
                "invalid labels: outside the objective's valid domain")
          << loss->name() << " " << bad;
    EXPECT_TRUE(loss->validate_info(Data{{0, 1, 0.5f}}.info()));
  }
  // The base score must lie strictly inside (0, 1) for binary:logistic, while the raw kind accepts
  // any value such as 5.
  for (double bad : {0.0, 1.0, std::nan("")})
    EXPECT_EQ(error_of(kBinary.validate_base_score(bad)),
              "invalid parameter `base_score`: is outside the objective's valid output domain");
  EXPECT_TRUE(kBinary.validate_base_score(0.3));
  EXPECT_TRUE(kRaw.validate_base_score(5.0));
}

TEST(Logistic, NamesMetricsAndPointwiseLoss) {
  EXPECT_EQ(kBinary.name(), "binary:logistic");
  EXPECT_EQ(kReg.name(), "reg:logistic");
  EXPECT_EQ(kRaw.name(), "binary:logitraw");
  EXPECT_EQ(metric::EvalMetric::of_default(kBinary.default_metric()).name(), "logloss");
  EXPECT_EQ(metric::EvalMetric::of_default(kRaw.default_metric()).name(), "logloss");
  EXPECT_EQ(metric::EvalMetric::of_default(kReg.default_metric()).name(), "rmse");
  // Built with 2 as the second argument, so label-1 rows weigh double. At margin 0 this gives 2 ln
  // 2 for y = 1 and ln 2 for y = 0. Margin -40 is checked against the form log1p(exp(-40)) + 40.
  const auto loss = *LogisticLoss(LogisticKind::BinaryLogistic, 2.0f).pointwise_loss();
  EXPECT_DOUBLE_EQ(loss(0.0f, 1.0f), 2.0 * std::log(2.0));
  EXPECT_DOUBLE_EQ(loss(0.0f, 0.0f), std::log(2.0));
  EXPECT_DOUBLE_EQ(loss(-40.0f, 1.0f), 2.0 * (std::log1p(std::exp(-40.0)) + 40.0));
}

// Cells follow the label mapped to +1 or -1. Margin 0 with label 1 has a product below 1, so it is
// active: (-1, 1). Margin 2 has product 2, so it is inactive: grad 0 and the smallest normal float
// as hessian. Label 0 at margin -0.5 has product 0.5, active, and weight 3 gives (3, 3). Margin -1
// has product exactly 1, so it is inactive.
TEST(Hinge, CellsTransformAndIntercepts) {
  const Hinge hinge;
  const float tiny = 1.17549435e-38f;
  auto g = grads(hinge, {0, 2, -0.5f, -1}, Data{{1, 1, 0, 0}, std::vector<float>{1, 1, 3, 1}});
  EXPECT_EQ(g[0], (GradPair{-1, 1}));
  EXPECT_EQ(g[1], (GradPair{0, tiny}));
  EXPECT_EQ(g[2], (GradPair{3, 3}));
  EXPECT_EQ(g[3], (GradPair{0, tiny}));
  // A NaN margin counts as inactive.
  EXPECT_EQ(grads(hinge, {kNaN}, Data{{1}})[0], (GradPair{0, tiny}));
  // Predictions are 1 only for strictly positive margins, so 0 and NaN both give 0.
  EXPECT_EQ(transformed(&Loss::pred_transform, hinge, {-0.1f, 0, 0.1f, kNaN}), (std::vector<float>{0, 0, 1, 0}));
  EXPECT_EQ(transformed(&Loss::margins_to_probs, hinge, {-0.1f, 0.1f}), (std::vector<float>{-0.1f, 0.1f}));
  // Two positives in three give an intercept of 1, and one positive in three gives 0.
  EXPECT_EQ(hinge.base_margins_info(Data{{1, 1, 0}}.info()), std::vector<float>{1});
  EXPECT_EQ(hinge.base_margins_info(Data{{0, 0, 1}}.info()), std::vector<float>{0});
  // Labels outside {0, 1} such as 7 are not refused.
  EXPECT_TRUE(hinge.validate_info(Data{{7}}.info()));
  EXPECT_EQ(metric::EvalMetric::of_default(hinge.default_metric()).name(), "error");
}

}  // namespace
}  // namespace kelvara::objective
