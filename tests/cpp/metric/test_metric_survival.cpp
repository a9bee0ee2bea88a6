/*
 * Checks three survival metrics against hand-computed values: the Cox negative log partial
 * likelihood, the accelerated failure time negative log likelihood, and interval regression
 * accuracy. The `bounds` helper builds a MetaInfo from lower and upper bounds, with optional
 * weights, for calls through `eval_info`. Plain `eval` with labels is also exercised. Each metric
 * is checked for NaN on mismatched lengths, its empty-input value, how validation treats missing
 * bounds, and its optimisation direction.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "metric/survival.hpp"
#include "metric_test_support.hpp"
#include "objective/survival/cox.hpp"

namespace kelvara::metric {
namespace {

using namespace testing;
using objective::AftDistribution;

// With equal predictions both hazards match; label sign marks an event. For labels 1 and 2, the
// event at 1 faces both rows (-ln 1/2 = ln 2) and the event at 2 only itself (0), so ln 2 over 2
// events gives 0.5 ln 2. Label -2 leaves one event, giving ln 2. No events at all gives NaN.
TEST(CoxNLogLik, BreslowRiskSetsByHand) {
  CoxNLogLik cox;
  const std::vector<float> ones{1, 1};
  EXPECT_NEAR(cox.eval(ones, std::vector<float>{1, 2}, {}), 0.34657359, 1e-8);
  EXPECT_DOUBLE_EQ(cox.eval(ones, std::vector<float>{1, 2}, {}), 0.5 * std::log(2.0));
  EXPECT_DOUBLE_EQ(cox.eval(ones, std::vector<float>{1, -2}, {}), std::log(2.0));
  EXPECT_TRUE(std::isnan(cox.eval(ones, std::vector<float>{-1, -2}, {})));
  EXPECT_TRUE(std::isnan(cox.eval({}, {}, {})));
  // Tied events share the risk set of their time.
  EXPECT_DOUBLE_EQ(cox.eval(std::vector<float>{1, 1, 1}, std::vector<float>{1, 1, 2}, {}), 2 * std::log(3.0) / 3);
  // Rows are taken by |label|, whatever their row order; hazards 2 and 1 (ln p in 32 bits).
  EXPECT_DOUBLE_EQ(cox.eval(std::vector<float>{1, 2}, std::vector<float>{-3, 1}, {}),
                   std::log(3.0) - static_cast<double>(std::log(2.0f)));
  // Weights only have their length checked.
  EXPECT_DOUBLE_EQ(cox.eval(ones, std::vector<float>{1, 2}, w(std::vector<float>{7, 0})), 0.5 * std::log(2.0));
  // A weight vector whose length differs from the row count gives NaN, even though the weight
  // values are otherwise ignored.
  EXPECT_TRUE(std::isnan(cox.eval(ones, std::vector<float>{1, 2}, w(std::vector<float>{1}))));
  EXPECT_TRUE(std::isnan(cox.eval(ones, std::vector<float>{1}, {})));
  // Cox is a loss, so smaller is better.
  EXPECT_FALSE(cox.maximize());
  EXPECT_FALSE(cox.supports_label_matrix());
}

// Indices are ordered by |label| ascending, and equal magnitudes keep row order: -0 and 0 (rows 3,
// 4), then -1 and 1 (rows 1, 2), then 2 and -2 (rows 0, 5).
TEST(CoxNLogLik, AbsLabelOrderIsStableByMagnitude) {
  EXPECT_EQ(objective::abs_label_order(std::vector<float>{2, -1, 1, -0.0f, 0.0f, -2}),
            (std::vector<std::size_t>{3, 4, 1, 2, 0, 5}));
}

// n_rows is taken from `lower` alone, so tests can pass an `upper` of a different length to reach
// the size checks.
data::MetaInfo bounds(const std::vector<float>& lower, const std::vector<float>& upper,
                      const std::vector<float>* weights = nullptr) {
  data::MetaInfo info;
  info.n_rows = lower.size();
  info.label_bounds = data::LabelBounds{lower, upper};
  if (weights) info.weights = std::span<const float>(*weights);
  return info;
}

// Each case is one row with scale 1; lower equal to upper is an exact time, and an infinite or
// zero bound marks censoring.
TEST(AftNLogLik, LikelihoodOfEachCensoringKind) {
  const double e = std::exp(1.0);
  const float ef = static_cast<float>(e);
  struct Case {
    AftDistribution dist;
    float lower, upper, prediction;
    double expected;
  };
  // The interval cases use the float-rounded e as their upper bound, so z is ln of that float
  // rather than exactly 1; without this the 1e-12 tolerance would fail.
  const double z1 = (std::log(static_cast<double>(ef)) - 0) / 1;  // ln of the 32-bit e
  const Case cases[] = {
      // Exact times at z = 0: the density over sigma * t.
      {AftDistribution::Normal, 1, 1, 0, 0.9189385332046728},
      {AftDistribution::Logistic, 1, 1, 0, std::log(4.0)},
      {AftDistribution::Extreme, 1, 1, 0, 1.0},
      // Interval (1, e]: F(1) - F(0).
      {AftDistribution::Normal, 1, ef, 0, -std::log((1 + std::erf(z1 / std::sqrt(2.0))) / 2 - 0.5)},
      {AftDistribution::Logistic, 1, ef, 0, -std::log(std::exp(z1) / (1 + std::exp(z1)) - 0.5)},
      // Right-censored at 1, left-censored at 1.
      {AftDistribution::Extreme, 1, kInff, 0, -std::log(1 - (1 - std::exp(-1.0)))},
      {AftDistribution::Normal, 0, 1, 0, std::log(2.0)},
      // Everything possible: likelihood 1.
      {AftDistribution::Normal, 0, kInff, 5, 0.0},
      {AftDistribution::Logistic, 0, kInff, -5, 0.0},
      // A prediction far from the time hits the likelihood floor.
      {AftDistribution::Normal, 1, 1, 100, -std::log(1e-12)},
      {AftDistribution::Logistic, 1, 1, 1000, -std::log(1e-12)},
      {AftDistribution::Extreme, 1, 1, -1000, -std::log(1e-12)},
      // An upper bound of -inf is no censoring: nothing lies below it.
      {AftDistribution::Normal, 1, -kInff, 0, -std::log(1e-12)},
      {AftDistribution::Normal, 0, -kInff, 0, -std::log(1e-12)},
  };
  // A fresh metric per case keeps distributions apart; the stream message names the failing case.
  for (const auto& c : cases) {
    AftNLogLik aft(1.0f, c.dist);
    const std::vector<float> lo{c.lower}, hi{c.upper}, p{c.prediction};
    EXPECT_NEAR(aft.eval_info(p, bounds(lo, hi)), c.expected, 1e-12)
        << static_cast<int>(c.dist) << " [" << c.lower << ", " << c.upper << "] p=" << c.prediction;
  }
  // Pins the value the floored likelihood cases above expect.
  EXPECT_NEAR(-std::log(1e-12), 27.631021115928547, 1e-12);
  // Scale 2 at the exact time 1, prediction 0: the density is halved.
  EXPECT_NEAR(AftNLogLik(2.0f, AftDistribution::Normal).eval(std::vector<float>{0}, std::vector<float>{1}, {}),
              0.9189385332046728 + std::log(2.0), 1e-12);
}

// Interval accuracy counts a hit when exp(prediction) lies in the row's bounds, or equals the
// label when only labels are given.
TEST(IntervalMetrics, HitsWeightsSizesAndRefusals) {
  IntervalRegressionAccuracy acc;
  // Labels only: a hit needs exp(p) to equal the label.
  EXPECT_EQ(acc.eval(std::vector<float>{0, 0.1f}, std::vector<float>{1, 1}, {}), 0.5);
  const std::vector<float> lo{2, 2}, hi{5, 5};
  // exp(ln 3) = 3 lies in [2, 5] while exp(2) is about 7.39 and does not, so one hit in two rows
  // gives 0.5.
  EXPECT_EQ(acc.eval_info(std::vector<float>{std::log(3.0f), 2}, bounds(lo, hi)), 0.5);
  const std::vector<float> zero_w{0, 0}, cancel_w{1, -1};
  // All-zero weights give 0 rather than a division by zero.
  EXPECT_EQ(acc.eval_info(std::vector<float>{std::log(3.0f), 2}, bounds(lo, hi, &zero_w)), 0.0);
  // Weights 1 and -1 sum to zero, yet the value is 1, unlike the all-zero case.
  EXPECT_EQ(acc.eval_info(std::vector<float>{std::log(3.0f), 2}, bounds(lo, hi, &cancel_w)), 1.0);
  AftNLogLik aft(1.0f, AftDistribution::Normal);
  const double v = aft.eval(std::vector<float>{0}, std::vector<float>{1}, {});
  EXPECT_DOUBLE_EQ(aft.eval(std::vector<float>{0, 0}, std::vector<float>{1, 1}, w(cancel_w)), 0.0);
  // A zero weight drops the row with prediction 3, leaving exactly the one-row value `v`.
  EXPECT_DOUBLE_EQ(aft.eval(std::vector<float>{0, 3}, std::vector<float>{1, 1}, w(std::vector<float>{1, 0})), v);
  EXPECT_EQ(aft.eval({}, {}, {}), 0.0);

  const std::vector<float> one{1};
  // Both metrics run the same checks through the IntervalMetric base.
  for (const IntervalMetric* m : {static_cast<const IntervalMetric*>(&acc), static_cast<const IntervalMetric*>(&aft)}) {
    // One prediction for two bound rows, an upper vector shorter than the lower one, and a
    // one-element weight vector each give NaN.
    EXPECT_TRUE(std::isnan(m->eval_info(std::vector<float>{0}, bounds(lo, hi))));
    EXPECT_TRUE(std::isnan(m->eval_info(std::vector<float>{0, 0}, bounds(lo, one))));
    EXPECT_TRUE(std::isnan(m->eval_info(std::vector<float>{0, 0}, bounds(lo, hi, &one))));
    EXPECT_TRUE(std::isnan(m->eval(std::vector<float>{0}, std::vector<float>{1, 1}, {})));
    // Rows without bounds and labels are refused; bounds alone or labels alone suffice.
    data::MetaInfo bare;
    bare.n_rows = 2;
    const auto status = m->validate_info(bare);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(),
              fmt::format("invalid label_bounds: missing; metric `{}` needs label bounds or labels", m->name()));
    EXPECT_TRUE(m->validate_info(bounds(lo, hi)));
    EXPECT_TRUE(m->validate_info(meta(lo)));
    // A default MetaInfo passes validation.
    EXPECT_TRUE(m->validate_info(data::MetaInfo{}));
    EXPECT_FALSE(m->supports_label_matrix());
  }
  // Accuracy is maximised and the AFT loss minimised.
  EXPECT_TRUE(acc.maximize());
  EXPECT_FALSE(aft.maximize());
}

}  // namespace
}  // namespace kelvara::metric
