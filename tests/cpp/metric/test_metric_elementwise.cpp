/*
 * Checks the cell-by-cell metrics (regression, binary and count losses, plus the Huber and Tweedie
 * variants) and the multiclass log loss and error against hand-computed values and plain 64-bit
 * reference loops. Each metric is built from a kind or an EvalMetric spec and scored through eval
 * with optional per-cell weights, or through eval_info, which spreads per-row weights over every
 * label column. The shared contract: no input or a non-positive weight total gives 0, mismatched
 * sizes give NaN, and multiclass labels must be integer class indices below the class count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <fmt/format.h>

#include "metric/classification.hpp"
#include "metric/count.hpp"
#include "metric/elementwise.hpp"
#include "metric/multiclass.hpp"
#include "metric/regression.hpp"
#include "metric_test_support.hpp"

namespace kelvara::metric {
namespace {

using namespace testing;
using K = MetricKind;

// Built from the float 1e-16 so it matches the log loss of a probability clamped to that floor, as
// in the 0-versus-1 cases below.
const double kLnEps = -std::log(static_cast<double>(1e-16f));  // 36.8414...

// Kinds that build with no parameters; cell_metrics adds the two that need one (Huber slope,
// Tweedie power).
constexpr K kCellKinds[] = {K::Rmse,  K::Rmsle,          K::Mae,         K::Mape, K::LogLoss,
                            K::Error, K::PoissonNLogLik, K::GammaNLogLik};

std::vector<MetricPtr> cell_metrics() {
  std::vector<MetricPtr> all;
  for (K k : kCellKinds) all.push_back(build(k));
  all.push_back(build(EvalMetric::mphe(1.0)));
  all.push_back(build(EvalMetric::tweedie(1.5)));
  return all;
}

TEST(ElementwiseMetrics, HandComputedValues) {
  struct Case {
    EvalMetric spec;
    std::vector<float> p, y, weights;
    double expected;
    double tol = 1e-12;  // relative; the 32-bit metrics get 1e-6
  };
  // Worked examples: RMSE of differences 0 and -2 is sqrt(4/2) = sqrt 2, and with weights 3 and 1
  // it is sqrt(4/4) = 1; MAE gives (1 + 2 + 0)/4 = 0.75; the Poisson cases show predictions at or
  // below 0 and NaN raised to 1e-8 before p - y·ln p; Gamma is ln p + y/p = ln 2 + 1.5; the
  // weighted Error case counts only the 0.9 row (weight 3 of 4) as wrong, so a NaN prediction
  // counts as class 0.
  const Case cases[] = {
      {*EvalMetric::of(K::Rmse), {1, 2}, {1, 4}, {}, std::sqrt(2.0)},
      {*EvalMetric::of(K::Rmse), {1, 2}, {1, 4}, {3, 1}, 1.0},
      {*EvalMetric::of(K::Mae), {1, 2, 0}, {2, 4, 0}, {1, 1, 2}, 0.75},
      {*EvalMetric::of(K::Rmsle), {0, 3}, {1, 3}, {}, std::sqrt(std::pow(std::log(2.0), 2) / 2), 1e-6},
      {*EvalMetric::of(K::Mape), {1, 6}, {2, 4}, {}, 0.5},
      {EvalMetric::mphe(2.0), {0}, {2}, {}, 4 * (std::sqrt(2.0) - 1), 1e-6},
      {*EvalMetric::of(K::LogLoss), {0}, {0}, {}, 0.0},
      {*EvalMetric::of(K::LogLoss), {0}, {1}, {}, kLnEps},
      {*EvalMetric::of(K::LogLoss), {1}, {0}, {}, kLnEps},
      {*EvalMetric::of(K::LogLoss), {0.25f}, {0.5f}, {}, -0.5 * std::log(0.25) - 0.5 * std::log(0.75)},
      // A NaN probability clamps to the floor like any probability below it.
      {*EvalMetric::of(K::LogLoss), {kNaNf}, {1}, {}, kLnEps},
      {*EvalMetric::of(K::LogLoss), {kNaNf}, {0}, {}, kLnEps},
      {*EvalMetric::of(K::Error), {0.5f, 0.6f}, {1, 0.6f}, {}, 0.5},
      {*EvalMetric::of(K::Error), {kNaNf, 0.9f}, {0, 0}, {1, 3}, 0.75},
      {*EvalMetric::of(K::PoissonNLogLik), {0}, {0}, {}, 1e-8},
      {*EvalMetric::of(K::PoissonNLogLik), {-3}, {2}, {}, 1e-8 - 2 * std::log(1e-8)},
      {*EvalMetric::of(K::PoissonNLogLik), {kNaNf}, {0}, {}, 1e-8},
      {*EvalMetric::of(K::PoissonNLogLik), {2}, {3}, {}, 2 - 3 * std::log(2.0)},
      {*EvalMetric::of(K::GammaNLogLik), {2}, {3}, {}, std::log(2.0) + 1.5},
      {EvalMetric::tweedie(1.5), {4}, {1}, {}, 2 * std::pow(4.0, 0.5) + 2 * std::pow(4.0, -0.5)},
  };
  for (const auto& c : cases) {
    const auto m = build(c.spec);
    // An empty list means no weights at all, which is distinct from weights of all ones.
    const Weights weights = c.weights.empty() ? Weights{} : w(c.weights);
    // The tolerance is relative above magnitude 1 and absolute below it, so expected values near
    // 0, such as 1e-8, still get a usable bound.
    EXPECT_NEAR(m->eval(c.p, c.y, weights), c.expected, c.tol * std::max(1.0, std::fabs(c.expected)))
        << c.spec.name() << " p=" << c.p[0] << " y=" << c.y[0];
  }
  // Tweedie with rho = 1 divides by zero: -inf for a positive label, NaN for a zero one.
  const auto tweedie1 = build(EvalMetric::tweedie(1.0));
  EXPECT_EQ(tweedie1->eval(std::vector<float>{1}, std::vector<float>{1}, {}), -INFINITY);
  EXPECT_TRUE(std::isnan(tweedie1->eval(std::vector<float>{1}, std::vector<float>{0}, {})));
}

TEST(ElementwiseMetrics, EmptyInputIsZeroAndMisfitsAreNaN) {
  const std::vector<float> none;
  const std::vector<float> two{0.2f, 0.7f};
  const std::vector<float> three{0.1f, 0.2f, 0.3f};
  const std::vector<float> zeros{0, 0};
  for (const auto& m : cell_metrics()) {
    EXPECT_EQ(m->eval(none, none, {}), 0.0) << m->name();
    EXPECT_EQ(m->eval(none, none, w(none)), 0.0) << m->name();
    // Weights summing to 0 give 0 rather than 0/0.
    EXPECT_EQ(m->eval(two, two, w(zeros)), 0.0) << m->name();
    EXPECT_TRUE(std::isnan(m->eval(two, three, {}))) << m->name();
    EXPECT_TRUE(std::isnan(m->eval(two, two, w(three)))) << m->name();
    // eval_info with three labels for two predictions is NaN as well.
    EXPECT_TRUE(std::isnan(m->eval_info(two, meta(three)))) << m->name();
    EXPECT_FALSE(m->maximize());
    EXPECT_TRUE(m->supports_label_matrix());
  }
  // Negative weights summing to zero or less also give 0.
  const std::vector<float> cancel{1, -1};
  EXPECT_EQ(build(K::Mae)->eval(two, zeros, w(cancel)), 0.0);
}

TEST(ElementwiseMetrics, RowWeightsCoverEveryLabelColumn) {
  // Two rows of three label columns, over the vector path's minimum as well.
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(0.05f, 0.95f);
  for (std::size_t rows : {2u, 11u}) {
    std::vector<float> p(rows * 3), y(rows * 3), row_w(rows), cell_w(rows * 3);
    for (auto& v : p) v = u(gen);
    for (auto& v : y) v = u(gen);
    for (std::size_t r = 0; r < rows; ++r) {
      row_w[r] = u(gen) * 4;
      // Each cell gets its row's weight, which is what eval_info must produce from row weights.
      for (int c = 0; c < 3; ++c) cell_w[r * 3 + c] = row_w[r];
    }
    for (const auto& m : cell_metrics()) {
      const double by_rows = m->eval_info(p, meta(y, 3, &row_w));
      EXPECT_NEAR(by_rows, m->eval(p, y, w(cell_w)), 1e-12 * std::fabs(by_rows)) << m->name() << " rows " << rows;
      // Without weights the two paths must agree exactly.
      EXPECT_EQ(m->eval_info(p, meta(y, 3)), m->eval(p, y, {})) << m->name();
      // Weights for a different number of rows break the layout.
      std::vector<float> short_w(row_w.begin(), row_w.end() - 1);
      EXPECT_TRUE(std::isnan(m->eval_info(p, meta(y, 3, &short_w)))) << m->name();
    }
  }
}

TEST(ElementwiseMetrics, LongInputsMatchTheDefinitions) {
  // 103 cells: four-lane sums plus a tail, against plain 64-bit loops.
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> u(0.01f, 3.0f);
  const std::size_t n = 103;
  std::vector<float> p(n), y(n), wt(n);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = u(gen);
    y[i] = u(gen);
    wt[i] = u(gen);
  }
  // Reference sums in double over every cell, in index order.
  double sq = 0, ab = 0, ws = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(p[i]) - y[i];
    sq += d * d * wt[i];
    ab += std::fabs(d) * wt[i];
    ws += wt[i];
  }
  EXPECT_NEAR(build(K::Rmse)->eval(p, y, w(wt)), std::sqrt(sq / ws), 1e-13);
  EXPECT_NEAR(build(K::Mae)->eval(p, y, w(wt)), ab / ws, 1e-13);
  double pois = 0;
  // No floor term is needed here: every prediction is at least 0.01, above the 1e-8 floor the
  // Poisson cases show.
  for (std::size_t i = 0; i < n; ++i) pois += (p[i] - y[i] * std::log(static_cast<double>(p[i]))) * wt[i];
  EXPECT_NEAR(build(K::PoissonNLogLik)->eval(p, y, w(wt)), pois / ws, 1e-13);
}

TEST(MulticlassMetrics, HandComputedValues) {
  const auto mlogloss = build(K::MLogLoss, 3);
  const auto merror = build(K::MError, 3);
  // True-class probabilities 0 and 1.2: -ln(1e-15) and 0.
  const std::vector<float> p{0.0f, 0.5f, 0.5f, 0.1f, 1.2f, 0.3f};
  const std::vector<float> y{0, 1};
  // Two unweighted rows: (-ln 1e-15 + 0) / 2.
  EXPECT_NEAR(mlogloss->eval(p, y, {}), -std::log(1e-15) / 2, 1e-12);
  const std::vector<float> wt{1, 3};
  // With weights 1 and 3, the clamped row carries 1 of 4.
  EXPECT_NEAR(mlogloss->eval(p, y, w(wt)), -std::log(1e-15) / 4, 1e-12);
  // (0.2, 0.5, 0.5) predicts class 1 (the first of the tie); (NaN, 0.9, 0.1) class 0.
  const std::vector<float> q{0.2f, 0.5f, 0.5f, kNaNf, 0.9f, 0.1f};
  EXPECT_EQ(merror->eval(q, std::vector<float>{1, 0}, {}), 0.0);
  // Labels 2 and 1 disagree with both predicted classes, so the error is 1.
  EXPECT_EQ(merror->eval(q, std::vector<float>{2, 1}, {}), 1.0);
  // Row 0 is right (weight 1) and row 1 wrong (weight 3): 3/4.
  EXPECT_EQ(merror->eval(q, std::vector<float>{1, 1}, w(wt)), 0.75);
  // The NaN is skipped and the tie at 2 goes to the lower index, 2.
  EXPECT_EQ(predicted_class(std::vector<float>{1, kNaNf, 2, 2}), 2u);
  // No rows, or weights summing to zero.
  EXPECT_EQ(mlogloss->eval({}, {}, {}), 0.0);
  EXPECT_EQ(merror->eval(q, std::vector<float>{1, 0}, w(std::vector<float>{0, 0})), 0.0);
  // Weights 1 and -1 total 0, so the result is 0, not a division.
  EXPECT_EQ(mlogloss->eval(p, y, w(std::vector<float>{1, -1})), 0.0);
  // A NaN weight total is not at or below zero: the quotient stays NaN.
  EXPECT_TRUE(std::isnan(mlogloss->eval(p, y, w(std::vector<float>{1, kNaNf}))));
  EXPECT_TRUE(std::isnan(merror->eval(q, std::vector<float>{1, 0}, w(std::vector<float>{kNaNf, 1}))));
  EXPECT_EQ(mlogloss->prediction_width(meta(y)), 3u);
  EXPECT_FALSE(merror->supports_label_matrix());
}

TEST(MulticlassMetrics, LabelsThatAreNotClassesGiveNaNAndAreRefused) {
  const std::vector<float> p(6, 1.0f / 3);
  for (K kind : {K::MLogLoss, K::MError}) {
    const auto m = build(kind, 3);
    // A fraction, a negative, NaN, the class count itself and infinity are each not a class index.
    for (float bad : {2.5f, -1.0f, kNaNf, 3.0f, kInff}) {
      const std::vector<float> y{0, bad};
      EXPECT_TRUE(std::isnan(m->eval(p, y, {}))) << m->name() << " " << bad;
      const auto status = m->validate_info(meta(y));
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().get<error::InvalidData>()->what, "labels");
    }
    // The message reports the first offending label, 2.5, not the later -1.
    EXPECT_EQ(m->validate_info(meta(std::vector<float>{0, 2.5f, -1})).error().display(),
              fmt::format("invalid labels: metric `{}` reads labels as class indices in 0..3, got 2.5", m->name()));
    EXPECT_EQ(m->validate_info(meta(std::vector<float>{3})).error().display(),
              fmt::format("invalid labels: metric `{}` reads labels as class indices in 0..3, got 3", m->name()));
    EXPECT_TRUE(m->validate_info(meta(std::vector<float>{0, 2})));
    // Sizes: predictions per label, weights per label.
    EXPECT_TRUE(std::isnan(m->eval(std::vector<float>(5), std::vector<float>{0, 1}, {})));
    EXPECT_TRUE(std::isnan(m->eval(p, std::vector<float>{0, 1}, w(std::vector<float>{1}))));
  }
  // 1e30f is a whole number but far above the class count.
  EXPECT_FALSE(is_class_index(1e30f, 3));
  EXPECT_TRUE(is_class_index(2.0f, 3));
}

}  // namespace
}  // namespace kelvara::metric
