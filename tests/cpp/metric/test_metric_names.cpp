/*
 * Checks EvalMetric::parse, which turns an eval_metric string into a metric spec: a base name
 * looked up in kMetricNames (whose index is the tag), an optional `@` suffix that is a ranking
 * cutoff or a Tweedie variance power, and further parameters taken from ObjectiveParts or the
 * distribution family. It also checks that each parsed spec prints a canonical name that parses
 * back to an equal spec, the exact refusal messages, the constructors that reject kinds needing
 * other parameters, and the rank_cutoff and tweedie_name helpers.
 */
#include <gtest/gtest.h>

#include <limits>

#include "metric/factory.hpp"

namespace kelvara::metric {
namespace {

using objective::DistFamily;
using objective::ObjectiveParts;

// Quantile and expectile names take their alphas from here; the table in
// EveryNameParsesAndPrintsBack is written against these values.
ObjectiveParts metric_parts() {
  ObjectiveParts p;
  p.quantile_alpha = {0.1, 0.9};
  p.expectile_alpha = {0.5};
  return p;
}

// Defaults to the Gamma family so nll and crps parse; on failure it records the error and returns
// an rmse spec so the test can keep going.
EvalMetric parse_ok(std::string_view name, const ObjectiveParts& parts = metric_parts(),
                    std::optional<DistFamily> family = DistFamily::Gamma) {
  auto r = EvalMetric::parse(name, parts, family);
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().display());
  return r ? *r : *EvalMetric::of(MetricKind::Rmse);
}

// Defaults to no family, so nll and crps are refused; an accepted name returns a string naming the
// result, which then fails the comparison with the expected message.
std::string parse_error(std::string_view name, const ObjectiveParts& parts = metric_parts(),
                        std::optional<DistFamily> family = std::nullopt) {
  auto r = EvalMetric::parse(name, parts, family);
  if (r) return "accepted as " + r->name();
  return r.error().display();
}

TEST(MetricNames, EveryNameParsesAndPrintsBack) {
  using K = MetricKind;
  const auto plain = [](MetricKind k) { return *EvalMetric::of(k); };
  // Ranking kinds built without a cutoff, matching the unsuffixed names.
  const auto uncut = [](MetricKind k) { return *EvalMetric::ranking(k, std::nullopt); };
  // Every base name in tag order, with what it means under metric_parts() and
  // the gamma family.
  const std::pair<std::string_view, EvalMetric> named[] = {
      {"rmse", plain(K::Rmse)},
      {"rmsle", plain(K::Rmsle)},
      {"mae", plain(K::Mae)},
      {"mape", plain(K::Mape)},
      {"mphe", EvalMetric::mphe(1.0)},
      {"logloss", plain(K::LogLoss)},
      {"error", plain(K::Error)},
      {"auc", plain(K::Auc)},
      {"aucpr", plain(K::AucPr)},
      {"mlogloss", plain(K::MLogLoss)},
      {"merror", plain(K::MError)},
      {"poisson-nloglik", plain(K::PoissonNLogLik)},
      {"gamma-nloglik", plain(K::GammaNLogLik)},
      {"tweedie-nloglik", EvalMetric::tweedie(1.5)},
      {"ndcg", uncut(K::Ndcg)},
      {"map", uncut(K::Map)},
      {"pre", uncut(K::Pre)},
      {"quantile", EvalMetric::quantile({0.1, 0.9})},
      {"expectile", EvalMetric::expectile({0.5})},
      {"cox-nloglik", plain(K::CoxNLogLik)},
      {"aft-nloglik", EvalMetric::aft(objective::AftDistribution::Normal, 1.0)},
      {"interval-regression-accuracy", plain(K::IntervalRegressionAccuracy)},
      {"nll", EvalMetric::nll(DistFamily::Gamma)},
      {"crps", EvalMetric::crps(DistFamily::Gamma)},
  };
  // The table must cover every name, and its index must equal both the kMetricNames order and each
  // spec's tag.
  ASSERT_EQ(kMetricNames.size(), std::size(named));
  for (std::size_t tag = 0; tag < std::size(named); ++tag) {
    const auto& [name, want] = named[tag];
    EXPECT_EQ(kMetricNames[tag], name);
    EXPECT_EQ(want.tag(), tag) << name;
    const auto m = parse_ok(name);
    EXPECT_EQ(m.tag(), tag);
    EXPECT_EQ(m, want) << name;
    // Tag 13 is tweedie-nloglik, which prints its power even when unsuffixed.
    const std::string expected = tag == 13 ? "tweedie-nloglik@1.5" : std::string(name);
    EXPECT_EQ(m.name(), expected);
    // The printed name parses back to the same metric.
    EXPECT_EQ(parse_ok(m.name()), want) << m.name();
  }
}

TEST(MetricNames, SuffixesParseAndPrintCanonically) {
  struct Case {
    const char* written;
    const char* printed;
  };
  // Leading zeros are dropped, the largest 64-bit value is a valid cutoff, the power prints with
  // six significant digits, an explicit sign or exponent is accepted, and 0.99999999 is accepted
  // and prints as 1.
  const Case cases[] = {
      {"ndcg@007", "ndcg@7"},
      {"map@10", "map@10"},
      {"pre@1", "pre@1"},
      {"pre", "pre"},
      {"ndcg@18446744073709551615", "ndcg@18446744073709551615"},
      {"tweedie-nloglik@1.2345678", "tweedie-nloglik@1.23457"},
      {"tweedie-nloglik@1", "tweedie-nloglik@1"},
      {"tweedie-nloglik@+1.5e0", "tweedie-nloglik@1.5"},
      {"tweedie-nloglik@0.99999999", "tweedie-nloglik@1"},
      {"tweedie-nloglik", "tweedie-nloglik@1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.written).name(), c.printed) << c.written;
  EXPECT_EQ(parse_ok("ndcg@007").get<RankCutoff>()->cutoff, 7u);
  // Without a suffix the cutoff is an empty optional, not 0.
  EXPECT_FALSE(parse_ok("pre").get<RankCutoff>()->cutoff);
  // The metric computes with rho as read, not as shown.
  EXPECT_EQ(parse_ok("tweedie-nloglik@1.2345678").get<TweediePower>()->rho, 1.2345678);
}

TEST(MetricNames, RefusalsNameTheMetricAsWritten) {
  // Shared message tails for the cutoff and dash refusals.
  const std::string positive = "the `@k` cutoff must be a positive integer";
  const std::string dash = "the `-` variants of the ranking metrics are not implemented";
  struct Case {
    std::string written;
    std::string message;
  };
  // Refused cutoffs: zero, empty, a sign, a space, 2^64 (one past the 64-bit maximum) and a second
  // `@`; names are case sensitive, and a comma-separated list is one unknown name.
  const Case cases[] = {
      {"ndcg@0", "invalid parameter `eval_metric`: `ndcg@0`: " + positive},
      {"ndcg@", "invalid parameter `eval_metric`: `ndcg@`: " + positive},
      {"map@+5", "invalid parameter `eval_metric`: `map@+5`: " + positive},
      {"map@ 5", "invalid parameter `eval_metric`: `map@ 5`: " + positive},
      {"pre@18446744073709551616", "invalid parameter `eval_metric`: `pre@18446744073709551616`: " + positive},
      {"pre@5@2", "invalid parameter `eval_metric`: `pre@5@2`: " + positive},
      {"ndcg@5-", "invalid parameter `eval_metric`: `ndcg@5-`: " + dash},
      {"ndcg@-", "invalid parameter `eval_metric`: `ndcg@-`: " + dash},
      {"rmse@3", "invalid parameter `eval_metric`: `rmse@3`: `rmse` takes no `@` suffix"},
      {"foo@3", "invalid parameter `eval_metric`: `foo@3`: `foo` takes no `@` suffix"},
      {"@3", "invalid parameter `eval_metric`: `@3`: `` takes no `@` suffix"},
      {"tweedie-nloglik@2",
       "invalid parameter `eval_metric`: `tweedie-nloglik@2`: the variance power `@rho` must be in [1, 2)"},
      {"tweedie-nloglik@1.99999999",
       "invalid parameter `eval_metric`: `tweedie-nloglik@1.99999999`: the variance power `@rho` must be in [1, 2)"},
      {"tweedie-nloglik@nan",
       "invalid parameter `eval_metric`: `tweedie-nloglik@nan`: the variance power `@rho` must be in [1, 2)"},
      {"tweedie-nloglik@",
       "invalid parameter `eval_metric`: `tweedie-nloglik@`: the variance power `@rho` must be in [1, 2)"},
      {"tweedie-nloglik@+-1.5",
       "invalid parameter `eval_metric`: `tweedie-nloglik@+-1.5`: the variance power `@rho` must be in [1, 2)"},
      {"tweedie-nloglik@1.5x",
       "invalid parameter `eval_metric`: `tweedie-nloglik@1.5x`: the variance power `@rho` must be in [1, 2)"},
      {"NDCG", "unknown metric `NDCG`"},
      {"", "unknown metric ``"},
      {"rmse,mae", "unknown metric `rmse,mae`"},
      {"nll", "invalid parameter `eval_metric`: `nll` scores predicted distributions and needs a `dist:*` objective"},
      {"crps", "invalid parameter `eval_metric`: `crps` scores predicted distributions and needs a `dist:*` objective"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.written), c.message) << c.written;
  // With empty parts and no family, an unknown name is reported as UnknownName, apart from the
  // invalid-parameter refusals above.
  auto unknown = EvalMetric::parse("xyz", {}, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::UnknownName);
}

TEST(MetricNames, ParametersComeFromTheObjectiveParameters) {
  ObjectiveParts p;
  // Default ObjectiveParts carry no alphas, so both level metrics are refused.
  EXPECT_EQ(parse_error("quantile", p),
            "invalid parameter `quantile_alpha`: is required and must list at least one value");
  EXPECT_EQ(parse_error("expectile", p),
            "invalid parameter `expectile_alpha`: is required and must list at least one value");
  // 1e20 squared is 1e40, past the 32-bit float maximum of about 3.4e38.
  p.huber_slope = 1e20;
  EXPECT_EQ(
      parse_error("mphe", p),
      "invalid parameter `huber_slope`: squared slope must stay positive and finite as a 32-bit float, got 100000000000000000000");
  // The scale must be strictly positive, so 0 fails.
  p.aft_loss_distribution_scale = 0;
  EXPECT_EQ(parse_error("aft-nloglik", p), "invalid parameter `aft_loss_distribution_scale`: must be > 0, got 0");

  ObjectiveParts q;
  q.huber_slope = 2.5;
  q.quantile_alpha = {0.2, 0.8};
  q.expectile_alpha = {0.3};
  q.aft_loss_distribution = objective::AftDistribution::Logistic;
  q.aft_loss_distribution_scale = 0.5;
  q.tweedie_variance_power = 1.8;  // the unsuffixed Tweedie metric ignores it
  // Each parameter set in q reaches the spec unchanged.
  EXPECT_EQ(parse_ok("mphe", q), EvalMetric::mphe(2.5));
  EXPECT_EQ(parse_ok("quantile", q), EvalMetric::quantile({0.2, 0.8}));
  EXPECT_EQ(parse_ok("expectile", q), EvalMetric::expectile({0.3}));
  EXPECT_EQ(parse_ok("aft-nloglik", q), EvalMetric::aft(objective::AftDistribution::Logistic, 0.5));
  EXPECT_EQ(parse_ok("tweedie-nloglik", q), EvalMetric::tweedie(1.5));
  // nll and crps take the family argument, not anything in ObjectiveParts.
  EXPECT_EQ(parse_ok("nll", q, DistFamily::Poisson), EvalMetric::nll(DistFamily::Poisson));
  EXPECT_EQ(parse_ok("crps", q, DistFamily::Normal), EvalMetric::crps(DistFamily::Normal));
}

TEST(MetricNames, ConstructorsRefuseMismatchedKinds) {
  // of refuses kinds that need parameters, such as Quantile's alphas; CoxNLogLik needs none.
  EXPECT_FALSE(EvalMetric::of(MetricKind::Quantile));
  EXPECT_TRUE(EvalMetric::of(MetricKind::CoxNLogLik));
  // ranking refuses non-ranking kinds.
  EXPECT_FALSE(EvalMetric::ranking(MetricKind::Auc, 3));
  EXPECT_EQ(EvalMetric::ranking(MetricKind::Map, 3)->name(), "map@3");
}

TEST(MetricNames, RankCutoffAlone) {
  // No suffix gives success holding an empty cutoff.
  EXPECT_EQ(*rank_cutoff("ndcg", std::nullopt), std::nullopt);
  EXPECT_EQ(*rank_cutoff("ndcg@007", "007"), 7u);
  auto refused = rank_cutoff("ndcg@x", "x");
  ASSERT_FALSE(refused);
  const auto* e = refused.error().get<error::InvalidParameter>();
  ASSERT_NE(e, nullptr);
  // The error names the eval_metric parameter.
  EXPECT_EQ(e->name, "eval_metric");
}

TEST(MetricNames, TweedieNameRoundsToSixDigits) {
  EXPECT_EQ(tweedie_name(1.5), "tweedie-nloglik@1.5");
  EXPECT_EQ(tweedie_name(1.2345678), "tweedie-nloglik@1.23457");
  EXPECT_EQ(tweedie_name(1), "tweedie-nloglik@1");
  // tweedie_name only formats: 1.9999999 rounds to 2 even though a parsed power must be below 2,
  // and 1.000004 rounds to 1.
  EXPECT_EQ(tweedie_name(1.9999999), "tweedie-nloglik@2");
  EXPECT_EQ(tweedie_name(1.000004), "tweedie-nloglik@1");
}

}  // namespace
}  // namespace kelvara::metric
