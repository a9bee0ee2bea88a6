/*
 * Checks that each parsed metric name builds a metric with the matching name, direction and
 * parameters, that the precision cutoff falls back to a default, that multiclass metrics refuse
 * models with fewer than two outputs, and that a custom metric reaches its callback only when
 * sizes fit. Each build goes through the shared build helper, which records a test failure and
 * returns null when building fails. Concrete metric types are reached with dynamic_cast to a
 * reference, which throws std::bad_cast if the factory built another class.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "metric/count.hpp"
#include "metric/custom.hpp"
#include "metric/distributional.hpp"
#include "metric/elementwise.hpp"
#include "metric/multiclass.hpp"
#include "metric/quantile.hpp"
#include "metric/ranking.hpp"
#include "metric/survival.hpp"
#include "metric_test_support.hpp"

namespace kelvara::metric {
namespace {

using namespace testing;
using K = MetricKind;

// The parsed, maximize and names arrays run in parallel by index, so a new metric needs an entry
// in all three at the same position.
TEST(MetricBuild, EveryParsedNameBuildsItsMetric) {
  const std::vector<EvalMetric> parsed{*EvalMetric::of(K::Rmse),
                                       *EvalMetric::of(K::Rmsle),
                                       *EvalMetric::of(K::Mae),
                                       *EvalMetric::of(K::Mape),
                                       EvalMetric::mphe(1.5),
                                       *EvalMetric::of(K::LogLoss),
                                       *EvalMetric::of(K::Error),
                                       *EvalMetric::of(K::Auc),
                                       *EvalMetric::of(K::AucPr),
                                       *EvalMetric::of(K::MLogLoss),
                                       *EvalMetric::of(K::MError),
                                       *EvalMetric::of(K::PoissonNLogLik),
                                       *EvalMetric::of(K::GammaNLogLik),
                                       EvalMetric::tweedie(1.2345678),
                                       *EvalMetric::ranking(K::Ndcg, 10),
                                       *EvalMetric::ranking(K::Map, std::nullopt),
                                       *EvalMetric::ranking(K::Pre, 5),
                                       EvalMetric::quantile({0.1, 0.9}),
                                       EvalMetric::expectile({0.5}),
                                       *EvalMetric::of(K::CoxNLogLik),
                                       EvalMetric::aft(objective::AftDistribution::Logistic, 2.5),
                                       *EvalMetric::of(K::IntervalRegressionAccuracy),
                                       EvalMetric::nll(objective::DistFamily::Gamma),
                                       EvalMetric::crps(objective::DistFamily::Poisson)};
  // Only auc, aucpr, ndcg, map, pre and interval-regression-accuracy are maximized; these sit at
  // indices 7, 8, 14, 15, 16 and 21.
  const bool maximize[] = {false, false, false, false, false, false, false, true,  true,  false, false, false,
                           false, false, true,  true,  true,  false, false, false, false, true,  false, false};
  // The tweedie name carries rho to six significant digits: 1.2345678 is written as 1.23457.
  const std::string_view names[] = {"rmse",          "rmsle",
                                    "mae",           "mape",
                                    "mphe",          "logloss",
                                    "error",         "auc",
                                    "aucpr",         "mlogloss",
                                    "merror",        "poisson-nloglik",
                                    "gamma-nloglik", "tweedie-nloglik@1.23457",
                                    "ndcg@10",       "map",
                                    "pre@5",         "quantile",
                                    "expectile",     "cox-nloglik",
                                    "aft-nloglik",   "interval-regression-accuracy",
                                    "nll",           "crps"};
  // Only the names array is checked against the parsed list, so a maximize array of the wrong
  // length goes unnoticed here.
  ASSERT_EQ(std::size(names), parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    // Three outputs are passed so that mlogloss and merror, which refuse zero or one output, build
    // along with the rest.
    const auto m = build(parsed[i], 3);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name(), parsed[i].name());
    EXPECT_EQ(m->name(), names[i]);
    EXPECT_EQ(m->maximize(), maximize[i]) << parsed[i].name();
  }
  // The rounded name comes from the built metric as well as from the parsed one, while rho keeps
  // its full double value below.
  EXPECT_EQ(build(EvalMetric::tweedie(1.2345678))->name(), "tweedie-nloglik@1.23457");
  EXPECT_EQ(dynamic_cast<DistMetric&>(*build(EvalMetric::crps(objective::DistFamily::Poisson))).family(),
            objective::DistFamily::Poisson);
  EXPECT_EQ(dynamic_cast<TweedieNLogLik&>(*build(EvalMetric::tweedie(1.2345678))).rho(), 1.2345678);
  EXPECT_EQ(build(*EvalMetric::ranking(K::Ndcg, 10))->name(), "ndcg@10");
  // Slope and scale are compared as floats, 0.1f and 0.3f, whereas tweedie's rho above is compared
  // as the exact double.
  EXPECT_EQ(dynamic_cast<PseudoHuberError&>(*build(EvalMetric::mphe(0.1))).slope(), 0.1f);
  EXPECT_EQ(dynamic_cast<QuantileError&>(*build(EvalMetric::quantile({0.1, 0.9}))).levels(),
            (std::vector<float>{0.1f, 0.9f}));
  const auto aft = build(EvalMetric::aft(objective::AftDistribution::Extreme, 0.3));
  EXPECT_EQ(dynamic_cast<AftNLogLik&>(*aft).scale(), 0.3f);
  EXPECT_EQ(dynamic_cast<AftNLogLik&>(*aft).distribution(), objective::AftDistribution::Extreme);
}

// Without a cutoff, precision uses k = 32 and the plain name "pre", with no @ suffix.
TEST(MetricBuild, PrecisionCutoffDefaultsTo32) {
  const auto pre = build(*EvalMetric::ranking(K::Pre, std::nullopt));
  EXPECT_EQ(pre->name(), "pre");
  EXPECT_EQ(dynamic_cast<Precision&>(*pre).k(), 32u);
  const auto pre5 = build(*EvalMetric::ranking(K::Pre, 5));
  EXPECT_EQ(pre5->name(), "pre@5");
  EXPECT_EQ(dynamic_cast<Precision&>(*pre5).k(), 5u);
}

TEST(MetricBuild, MulticlassMetricsNeedSeveralOutputs) {
  for (K kind : {K::MLogLoss, K::MError}) {
    const auto parsed = *EvalMetric::of(kind);
    // Both 0 and 1 outputs are refused, and the message reports the count it was given.
    for (std::uint64_t outputs : {0u, 1u}) {
      const auto refused = parsed.build(outputs);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), error::Kind::InvalidParameter);
      EXPECT_EQ(refused.error().get<error::InvalidParameter>()->name, "eval_metric");
      EXPECT_EQ(refused.error().display(),
                fmt::format("invalid parameter `eval_metric`: `{}` scores one probability per class and needs a "
                            "multiclass model, got {} output(s)",
                            parsed.name(), outputs));
    }
    const auto built = build(parsed, 3);
    EXPECT_EQ(dynamic_cast<MulticlassMetric&>(*built).num_class(), 3u);
    // With 3 classes, one label row asks for 3 predictions, which is num_class per row.
    EXPECT_EQ(built->prediction_width(meta(std::vector<float>{0})), 3u);
  }
}

TEST(CustomMetric, CallsBackOnlyWithFittingSizes) {
  int calls = 0;
  std::size_t seen = 0;
  // The callback returns p.size() / y.size(), plus 100 when weights reach it, so its result shows
  // both the ratio it saw and whether weights arrived.
  CustomMetric m(
      "my-score",
      [&](std::span<const float> p, std::span<const float> y, Weights wt) {
        ++calls;
        seen = p.size();
        return static_cast<double>(p.size()) / static_cast<double>(y.size()) + (wt ? 100.0 : 0.0);
      },
      true);
  EXPECT_EQ(m.name(), "my-score");
  EXPECT_TRUE(m.maximize());
  // The custom metric fixes no prediction width; the calls below accept any whole multiple of the
  // label count.
  EXPECT_FALSE(m.prediction_width(meta(std::vector<float>{1})));
  // Two predictions per label reach the callback.
  EXPECT_EQ(m.eval(std::vector<float>{0.2f, 0.8f, 0.6f, 0.4f}, std::vector<float>{1, 0}, {}), 2.0);
  EXPECT_EQ(seen, 4u);
  EXPECT_EQ(calls, 1);
  // Four predictions over three labels, and two over three, are not whole multiples, so eval gives
  // NaN without calling back.
  EXPECT_TRUE(std::isnan(m.eval(std::vector<float>(4), std::vector<float>{1, 0, 1}, {})));
  EXPECT_TRUE(std::isnan(m.eval(std::vector<float>(2), std::vector<float>{1, 0, 1}, {})));
  // Empty labels and a weight count that differs from the label count are refused as well, and
  // calls staying at 1 shows the callback was skipped.
  EXPECT_TRUE(std::isnan(m.eval(std::vector<float>(2), {}, {})));
  EXPECT_TRUE(std::isnan(m.eval(std::vector<float>(2), std::vector<float>{1, 0}, w(std::vector<float>{1}))));
  EXPECT_EQ(calls, 1);
  // Label matrices go with per-cell weights, so the weights match the labels.
  const std::vector<float> labels{1, 0, 1, 0};
  const std::vector<float> row_weights{2, 3};
  // Two rows of two targets give 4 predictions over 4 labels, a ratio of 1, plus 100 because the
  // weights reached the callback.
  EXPECT_EQ(m.eval_info(std::vector<float>(4), meta(labels, 2, &row_weights)), 101.0);
  // The callback's value passes unchanged, NaN included.
  CustomMetric failing("f", [](auto, auto, auto) { return std::nan(""); }, false);
  EXPECT_TRUE(std::isnan(failing.eval(std::vector<float>(1), std::vector<float>{1}, {})));
  // Rows without labels are refused by name.
  data::MetaInfo bare;
  // A row count with no labels makes validate_info fail, and the message names the metric.
  bare.n_rows = 1;
  EXPECT_EQ(m.validate_info(bare).error().display(), "invalid labels: missing; metric `my-score` needs labels");
}

}  // namespace
}  // namespace kelvara::metric
