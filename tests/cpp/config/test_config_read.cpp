/*
 * Tests read_flat, which turns a flat parameter mapping into a TrainingParams record. The helper
 * read_ok reads text and returns the record; when the reader refuses, it records a failure and
 * returns a default record. The tests cover the defaults of an empty mapping and the reader's
 * refusals with the key each names. They also cover metric names with their suffixes, grouped
 * settings switched on by one key with defaults for the rest, and the Langevin, posterior sampling
 * and shrinkage settings.
 */
#include <gtest/gtest.h>

#include <limits>

#include "config_test_support.hpp"

namespace kelvara::config {
namespace {

using metric::MetricKind;
using testing::read_flat;
using testing::refusal;

// A refused read gives a default record, so the test goes on and its checks fail against defaults
// instead of dereferencing an error.
TrainingParams read_ok(std::string_view text) {
  auto r = read_flat(std::string(text).c_str());
  EXPECT_TRUE(r) << text << ": " << r.error().display();
  return r ? *r : TrainingParams{};
}

TEST(ConfigRead, EmptyMappingGivesEveryDefault) {
  const TrainingParams p = read_ok("{}");
  EXPECT_EQ(p.objective.name(), "reg:squarederror");
  EXPECT_TRUE(std::holds_alternative<Gbtree>(p.booster));
  EXPECT_EQ(p.eta, 0.3);
  EXPECT_EQ(p.max_depth, 6u);
  EXPECT_EQ(p.max_bin, 256u);
  EXPECT_EQ(p.lambda, 1.0);
  EXPECT_EQ(p.num_parallel_tree, 1u);
  // An absent max_delta_step is the Default kind, which differs from the Unbounded kind that a 0
  // reads as.
  EXPECT_EQ(p.max_delta_step.kind(), MaxDeltaStep::Kind::Default);
  EXPECT_TRUE(p.eval_metric.empty());
  // Optional groups and switches stay empty until their key turns them on.
  EXPECT_FALSE(p.base_score || p.balanced_bagging || p.bagging_by_query || p.process_type || p.extra_trees ||
               p.linear_tree || p.use_quantized_grad || p.langevin || p.model_shrink);
  EXPECT_FALSE(p.posterior_sampling);
}

// Every refusal of the reader, in step order; the first failing rule reports.
TEST(ConfigRead, RefusalsNameTheKeyToChange) {
  struct Case {
    const char* mapping;
    std::string expected;
  };
  // The rules come in this order: the objective, objective keys nothing reads, metric names, keys
  // tied to another setting, booster groups, grouped settings, Langevin boosting, and then
  // whole-record validation. huber_slope with mphe@1 is refused as unread, while plain mphe reads
  // huber_slope and so reaches its range check. Metric names are not split at commas. A tweedie
  // suffix that is empty or not a number gets the same refusal as one outside [1, 2).
  const std::vector<Case> cases{
      // objective
      {R"({"objective": "reg:nonsense"})", "unknown objective `reg:nonsense`"},
      {R"({"objective": "multi:softmax"})",
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {R"({"objective": "binary:logistic", "scale_pos_weight": 0})",
       "invalid parameter `scale_pos_weight`: must be > 0, got 0"},
      // objective keys nothing reads
      {R"({"num_class": 3})",
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; nothing reads it with "
       "objective `reg:squarederror`"},
      {R"({"huber_slope": 2})",
       "invalid parameter `huber_slope`: applies only to `reg:pseudohubererror` and the `mphe` metric; nothing reads "
       "it with objective `reg:squarederror`"},
      {R"({"huber_slope": 2, "eval_metric": "mphe@1"})",
       "invalid parameter `huber_slope`: applies only to `reg:pseudohubererror` and the `mphe` metric; nothing reads "
       "it with objective `reg:squarederror`"},
      {R"({"objective": "rank:xendcg", "lambdarank_num_pair_per_sample": 4})",
       "invalid parameter `lambdarank_num_pair_per_sample`: applies only to the `rank:*` objectives; nothing reads "
       "it with objective `rank:xendcg`"},
      // metric names
      {R"({"eval_metric": ["ndcg@0"]})",
       "invalid parameter `eval_metric`: `ndcg@0`: the `@k` cutoff must be a positive integer"},
      {R"({"eval_metric": ["ndcg@5-"]})",
       "invalid parameter `eval_metric`: `ndcg@5-`: the `-` variants of the ranking metrics are not implemented"},
      {R"({"eval_metric": ["rmse@3"]})", "invalid parameter `eval_metric`: `rmse@3`: `rmse` takes no `@` suffix"},
      {R"({"eval_metric": ["foo@3"]})", "invalid parameter `eval_metric`: `foo@3`: `foo` takes no `@` suffix"},
      {R"({"eval_metric": ["foo"]})", "unknown metric `foo`"},
      {R"({"eval_metric": [""]})", "unknown metric ``"},
      {R"({"eval_metric": "rmse,mae"})", "unknown metric `rmse,mae`"},
      {R"({"eval_metric": ["tweedie-nloglik@2"]})",
       "invalid parameter `eval_metric`: `tweedie-nloglik@2`: the variance power `@rho` must be in [1, 2)"},
      {R"({"eval_metric": ["tweedie-nloglik@abc"]})",
       "invalid parameter `eval_metric`: `tweedie-nloglik@abc`: the variance power `@rho` must be in [1, 2)"},
      {R"({"eval_metric": ["tweedie-nloglik@"]})",
       "invalid parameter `eval_metric`: `tweedie-nloglik@`: the variance power `@rho` must be in [1, 2)"},
      {R"({"eval_metric": ["quantile"]})",
       "invalid parameter `quantile_alpha`: is required and must list at least one value"},
      {R"({"eval_metric": ["crps"]})",
       "invalid parameter `eval_metric`: `crps` scores predicted distributions and needs a `dist:*` objective"},
      {R"({"eval_metric": ["mphe"], "huber_slope": -1})", "invalid parameter `huber_slope`: must be > 0, got -1"},
      // keys that apply only with another setting
      {R"({"rate_drop": 0.1})", "invalid parameter `rate_drop`: applies only with `booster=dart`"},
      {R"({"booster": "gbtree", "boulevard_truncation": 0})",
       "invalid parameter `boulevard_truncation`: applies only with `booster=boulevard`"},
      {R"({"ebm_outer_bags": 2})", "invalid parameter `ebm_outer_bags`: applies only with `booster=ebm`"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 0, "ebm_early_stopping_tolerance": 0.1})",
       "invalid parameter `ebm_early_stopping_tolerance`: applies only with `ebm_early_stopping_rounds > 0`"},
      {R"({"refresh_leaf": false})", "invalid parameter `refresh_leaf`: applies only with `process_type=update`"},
      {R"({"extra_seed": 7})", "invalid parameter `extra_seed`: applies only with `extra_trees=true`"},
      {R"({"linear_lambda": 1})", "invalid parameter `linear_lambda`: applies only with `linear_tree=true`"},
      {R"({"stochastic_rounding": false})",
       "invalid parameter `stochastic_rounding`: applies only with `use_quantized_grad=true`"},
      {R"({"diffusion_temperature": 5})",
       "invalid parameter `diffusion_temperature`: applies only with `langevin=true`"},
      {R"({"model_shrink_mode": "decreasing", "model_shrink_rate": 0})",
       "invalid parameter `model_shrink_mode`: applies only with a `model_shrink_rate` other than 0"},
      // switch by switch, whatever the keys' order in the table
      {R"({"refresh_leaf": false, "rate_drop": 0.1})",
       "invalid parameter `rate_drop`: applies only with `booster=dart`"},
      {R"({"model_shrink_mode": "decreasing", "booster": "ebm", "ebm_early_stopping_tolerance": 0.1})",
       "invalid parameter `ebm_early_stopping_tolerance`: applies only with `ebm_early_stopping_rounds > 0`"},
      // booster groups
      {R"({"booster": "dart", "rate_drop": 1.5})", "invalid parameter `rate_drop`: must be in [0, 1], got 1.5"},
      {R"({"booster": "boulevard", "boulevard_dropout": 1})",
       "invalid parameter `boulevard_dropout`: must be in [0, 1), got 1"},
      {R"({"booster": "boulevard", "boulevard_truncation": -1})",
       "invalid parameter `boulevard_truncation`: must be finite and > 0 (leave it unset for none), got -1"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 5})",
       "invalid parameter `ebm_early_stopping_rounds`: each bag stops on the rows it does not train on; set "
       "`ebm_bag_fraction < 1`"},
      // grouped settings
      {R"({"linear_tree": true, "linear_lambda": -1})", "invalid parameter `linear_lambda`: must be >= 0, got -1"},
      {R"({"use_quantized_grad": true, "num_grad_quant_bins": 1})",
       "invalid parameter `num_grad_quant_bins`: must be in [2, 127], got 1"},
      {R"({"use_quantized_grad": true, "num_grad_quant_bins": 128})",
       "invalid parameter `num_grad_quant_bins`: must be in [2, 127], got 128"},
      {R"({"pos_bagging_fraction": 0})", "invalid parameter `pos_bagging_fraction`: must be in (0, 1], got 0"},
      {R"({"objective": "rank:ndcg", "bagging_by_query": true})",
       "invalid parameter `bagging_by_query`: needs `subsample` < 1, the fraction of queries kept each round, got 1"},
      {R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0})",
       "invalid parameter `bagging_by_query`: the fraction of queries kept must be in (0, 1), got 0"},
      // Langevin boosting
      {R"({"posterior_sampling": true, "langevin": false})",
       "invalid parameter `langevin`: `posterior_sampling` requires Langevin boosting; leave `langevin` unset or true"},
      {R"({"posterior_sampling": true, "model_shrink_rate": 0})",
       "invalid parameter `model_shrink_rate`: is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave "
       "it unset"},
      {R"({"langevin": true, "diffusion_temperature": 0})",
       "invalid parameter `diffusion_temperature`: must be > 0, got 0"},
      {R"({"model_shrink_rate": 2, "model_shrink_mode": "decreasing"})",
       "invalid parameter `model_shrink_rate`: must be in (0, 1) in the decreasing mode, got 2"},
      // and the whole-record validation closes the reading
      {R"({"eta": 0})", "invalid parameter `eta`: must be > 0, got 0"},
      {R"({"grow_policy": "lossguide", "max_depth": 0})",
       "invalid parameter `max_leaves`: lossguide growth needs a bound: set max_leaves or max_depth"},
  };
  // Each mapping is compared with the text of its first failing rule.
  for (const auto& c : cases) EXPECT_EQ(refusal(read_flat(c.mapping)), c.expected) << c.mapping;
  // Only a value built in code can be infinite.
  const nlohmann::json ebm{{"booster", "ebm"},
                           {"ebm_bag_fraction", 0.5},
                           {"ebm_early_stopping_rounds", 5},
                           {"ebm_early_stopping_tolerance", std::numeric_limits<double>::infinity()}};
  // read_flat takes the built value directly, and the refusal prints the value as inf.
  EXPECT_EQ(refusal(read_flat(ebm)), "invalid parameter `ebm_early_stopping_tolerance`: must be finite, got inf");
}

TEST(ConfigRead, ObjectiveParametersAndMetrics) {
  {
    const auto p = read_ok(R"({"huber_slope": 2, "eval_metric": ["mphe", "ndcg@5", "tweedie-nloglik@1.2", "ndcg"],
                              "tweedie_variance_power": 1.8, "objective": "reg:tweedie"})");
    ASSERT_EQ(p.eval_metric.size(), 4u);
    EXPECT_EQ(p.eval_metric[0], metric::EvalMetric::mphe(2.0));
    EXPECT_EQ(p.eval_metric[1], *metric::EvalMetric::ranking(MetricKind::Ndcg, 5));
    EXPECT_EQ(p.eval_metric[2], metric::EvalMetric::tweedie(1.2));
    // A ranking metric without a cutoff holds nullopt.
    EXPECT_EQ(p.eval_metric[3], *metric::EvalMetric::ranking(MetricKind::Ndcg, std::nullopt));
    EXPECT_EQ(p.objective.get<objective::Tweedie>()->variance_power, 1.8);
  }
  // Without a suffix the metric's power is 1.5 whatever the objective's is.
  EXPECT_EQ(read_ok(R"({"objective": "reg:tweedie", "tweedie_variance_power": 1.8,
                        "eval_metric": "tweedie-nloglik"})")
                .eval_metric[0],
            metric::EvalMetric::tweedie(1.5));
  // quantile takes its levels from quantile_alpha.
  EXPECT_EQ(read_ok(R"({"quantile_alpha": [0.1, 0.9], "eval_metric": "quantile"})").eval_metric[0],
            metric::EvalMetric::quantile({0.1, 0.9}));
  // crps takes its family from the dist:gamma objective, and a repeated metric is kept twice.
  EXPECT_EQ(read_ok(R"({"objective": "dist:gamma", "multi_strategy": "multi_output_tree",
                        "eval_metric": ["crps", "crps"]})")
                .eval_metric,
            (std::vector{metric::EvalMetric::crps(objective::DistFamily::Gamma),
                         metric::EvalMetric::crps(objective::DistFamily::Gamma)}));
  // aft-nloglik takes the distribution from aft_loss_distribution, and a scale of 1.0 when none is
  // given.
  EXPECT_EQ(read_ok(R"({"aft_loss_distribution": "logistic", "eval_metric": "aft-nloglik"})").eval_metric[0],
            metric::EvalMetric::aft(objective::AftDistribution::Logistic, 1.0));
}

TEST(ConfigRead, GroupedSettings) {
  {
    const auto p = read_ok(R"({"booster": "dart", "rate_drop": 0.1, "one_drop": true})");
    const auto& d = std::get<Dart>(p.booster);
    EXPECT_EQ(d.rate_drop, 0.1);
    // An unset skip_drop reads as 0.0.
    EXPECT_EQ(d.skip_drop, 0.0);
    EXPECT_TRUE(d.one_drop);
  }
  // A boulevard truncation of -0.0 reads as no truncation, whereas -1 is refused.
  EXPECT_FALSE(
      std::get<Boulevard>(read_ok(R"({"booster": "boulevard", "boulevard_truncation": -0.0})").booster).truncation);
  {
    // Zero early stopping rounds need no ebm_bag_fraction below 1, and outer_bags defaults to 1.
    const auto e = std::get<Ebm>(read_ok(R"({"booster": "ebm", "ebm_early_stopping_rounds": 0})").booster);
    EXPECT_EQ(e.early_stopping_rounds, 0u);
    EXPECT_EQ(e.outer_bags, 1u);
  }
  // An update process_type holds refresh_leaf, which is true unless it is given as false.
  EXPECT_EQ(read_ok(R"({"process_type": "update"})").process_type, true);
  EXPECT_EQ(read_ok(R"({"process_type": "update", "refresh_leaf": false})").process_type, false);
  // extra_trees holds the seed, 6 when extra_seed is absent.
  EXPECT_EQ(read_ok(R"({"extra_trees": true})").extra_trees, 6u);
  EXPECT_EQ(read_ok(R"({"extra_trees": true, "extra_seed": 7})").extra_trees, 7u);
  // linear_tree holds linear_lambda, 0.0 by default. A value of -0.0 passes the >= 0 rule, so the
  // group is still on.
  EXPECT_EQ(read_ok(R"({"linear_tree": true})").linear_tree, 0.0);
  EXPECT_TRUE(read_ok(R"({"linear_tree": true, "linear_lambda": -0.0})").linear_tree);
  {
    const auto q = *read_ok(R"({"use_quantized_grad": true})").use_quantized_grad;
    // Quantized gradients default to 4 bins, stochastic rounding and no leaf renewal. 2 and 127
    // are the inclusive bin bounds.
    EXPECT_EQ(q.num_grad_quant_bins, 4u);
    EXPECT_TRUE(q.stochastic_rounding);
    EXPECT_FALSE(q.quant_train_renew_leaf);
    EXPECT_TRUE(read_ok(R"({"use_quantized_grad": true, "num_grad_quant_bins": 2})").use_quantized_grad);
    EXPECT_TRUE(read_ok(R"({"use_quantized_grad": true, "num_grad_quant_bins": 127})").use_quantized_grad);
  }
  // pos_bagging_fraction 1.0 on its own leaves balanced bagging off. neg_bagging_fraction 0.5
  // turns it on, with the positive fraction at 1.0.
  EXPECT_FALSE(read_ok(R"({"pos_bagging_fraction": 1.0})").balanced_bagging);
  {
    const auto b = read_ok(R"({"objective": "binary:logistic", "neg_bagging_fraction": 0.5})").balanced_bagging;
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pos_bagging_fraction, 1.0);
    EXPECT_EQ(b->neg_bagging_fraction, 0.5);
  }
  {
    const auto p = read_ok(R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.8})");
    // bagging_by_query takes the subsample fraction, 0.8, as its own, and subsample reads back as
    // 1.0.
    EXPECT_EQ(p.bagging_by_query, 0.8);
    EXPECT_EQ(p.subsample, 1.0);
  }
  // A max_delta_step of 0 is Unbounded, null is Default, and a positive value is a bound.
  EXPECT_EQ(read_ok(R"({"max_delta_step": 0})").max_delta_step.kind(), MaxDeltaStep::Kind::Unbounded);
  EXPECT_EQ(read_ok(R"({"max_delta_step": null})").max_delta_step.kind(), MaxDeltaStep::Kind::Default);
  EXPECT_EQ(read_ok(R"({"max_delta_step": 0.7})").max_delta_step.bound(), 0.7);
  // Monotone constraints and interaction constraints given as text are read into their typed
  // forms.
  EXPECT_EQ(read_ok(R"~({"monotone_constraints": "(1,0,-1)"})~").monotone_constraints,
            (std::vector{Monotone::Increasing, Monotone::None, Monotone::Decreasing}));
  EXPECT_EQ(read_ok(R"({"interaction_constraints": "[[0, 1], [2]]"})").interaction_constraints,
            (std::vector<std::vector<std::uint32_t>>{{0, 1}, {2}}));
}

TEST(ConfigRead, LangevinPosteriorAndShrinkage) {
  {
    const auto p = read_ok(R"({"langevin": true})");
    // Langevin on its own adds shrinkage at rate 0.001 in constant mode, and leaves the
    // temperature unset.
    ASSERT_TRUE(p.langevin);
    EXPECT_FALSE(p.langevin->diffusion_temperature);
    ASSERT_TRUE(p.model_shrink);
    EXPECT_EQ(p.model_shrink->rate, 0.001);
    EXPECT_EQ(p.model_shrink->mode, ModelShrinkMode::Constant);
  }
  // posterior_sampling, or a rate of 0, leaves shrinkage off. The refusals above show that
  // posterior sampling derives its rate from the row count.
  EXPECT_FALSE(read_ok(R"({"langevin": true, "posterior_sampling": true})").model_shrink);
  EXPECT_FALSE(read_ok(R"({"langevin": true, "model_shrink_rate": 0})").model_shrink);
  {
    const auto p = read_ok(R"({"posterior_sampling": true})");
    EXPECT_FALSE(p.langevin);
    EXPECT_TRUE(p.posterior_sampling);
    // posterior_sampling alone leaves the langevin group empty, yet langevin_on() reports Langevin
    // boosting as on.
    EXPECT_TRUE(p.langevin_on());
    EXPECT_FALSE(p.model_shrink);
  }
  {
    // Shrinkage may be set without Langevin, here in the decreasing mode.
    const auto p = read_ok(R"({"model_shrink_rate": 0.5, "model_shrink_mode": "decreasing"})");
    EXPECT_FALSE(p.langevin);
    EXPECT_EQ(p.model_shrink->mode, ModelShrinkMode::Decreasing);
  }
}

}  // namespace
}  // namespace kelvara::config
