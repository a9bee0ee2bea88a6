/*
 * Checks the export of a read configuration to XGBoost's flat JSON form, which is keyed by
 * parameter name. The helper `exported` runs each mapping through read_flat and then to_xgboost,
 * and records a failure and returns JSON null when either step refuses. Whole exports are compared
 * against a hand-written default export with each case's changes applied. Other tests check keys
 * written only under some switches, refusals of what the flat form cannot hold, custom losses and
 * non-finite numbers. The last test checks that reading an export back gives the same
 * configuration and the same export.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/xgboost/emit.hpp"
#include "config_test_support.hpp"
#include "objective/custom.hpp"

namespace kelvara::config {
namespace {

using Json = nlohmann::json;
using testing::read_flat;
using testing::refusal;

// Returns JSON null on either refusal, so a later comparison fails instead of dereferencing an
// error. gtest builds the streamed message, and with it the call to error(), only when the check
// fails, so error() is reached only on a refused result.
Json exported(std::string_view mapping) {
  auto p = read_flat(std::string(mapping).c_str());
  EXPECT_TRUE(p) << mapping << ": " << p.error().display();
  // Stops here so that to_xgboost is not called through a refused read.
  if (!p) return nullptr;
  auto flat = p->to_xgboost();
  EXPECT_TRUE(flat) << mapping << ": " << flat.error().display();
  return flat ? *flat : Json(nullptr);
}

TEST(ConfigExport, DefaultsWriteTheAlwaysKeysInByteOrder) {
  const Json flat = exported("{}");
  std::vector<std::string> keys;
  // nlohmann::json keeps object members in a std::map by default, so items() yields keys in
  // std::string order, which compares bytes. The sort check and the first two keys pin that order
  // for the default export.
  for (const auto& [key, value] : flat.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "alpha");
  EXPECT_EQ(keys[1], "booster");
  EXPECT_EQ(flat["scale_pos_weight"], 1.0);
  EXPECT_EQ(flat["eval_metric"], Json::array());
  EXPECT_EQ(flat["monotone_constraints"], Json::array());
  EXPECT_EQ(flat["interaction_constraints"], Json::array());
  EXPECT_EQ(flat["process_type"], "default");
  // Boolean switches are written as false when off rather than left out.
  for (const char* key : {"extra_trees", "linear_tree", "use_quantized_grad", "posterior_sampling"}) {
    EXPECT_EQ(flat[key], false) << key;
  }
  // These keys are absent from the default export. The cases below show them written once a
  // related setting is given, such as max_delta_step when it is set or huber_slope with the mphe
  // metric.
  for (const char* key : {"base_score", "max_delta_step", "bagging_by_query", "langevin", "model_shrink_rate",
                          "extra_seed", "linear_lambda", "refresh_leaf", "rate_drop", "ebm_outer_bags",
                          "boulevard_dropout", "num_class", "huber_slope"}) {
    EXPECT_FALSE(flat.contains(key)) << key;
  }
  // 34 keys in all, the same count as the entries of default_export below.
  EXPECT_EQ(flat.size(), 34u);
}

// The whole export of the default configuration, written out by hand.
Json default_export() {
  // Counts carry the u suffix, so nlohmann::json stores them as unsigned integers and dumps them
  // as 6, while reals are doubles and dump as 1.0. The dump comparison in the next test relies on
  // that difference.
  return {{"alpha", 0.0},
          {"booster", "gbtree"},
          {"colsample_bylevel", 1.0},
          {"colsample_bynode", 1.0},
          {"colsample_bytree", 1.0},
          {"device", "cpu"},
          {"eta", 0.3},
          {"eval_metric", Json::array()},
          {"extra_trees", false},
          {"gamma", 0.0},
          {"grow_policy", "depthwise"},
          {"interaction_constraints", Json::array()},
          {"lambda", 1.0},
          {"linear_tree", false},
          {"max_bin", 256u},
          {"max_depth", 6u},
          {"max_leaves", 0u},
          {"min_child_weight", 1.0},
          {"monotone_constraints", Json::array()},
          {"multi_strategy", "one_output_per_tree"},
          {"nthread", 0u},
          {"num_parallel_tree", 1u},
          {"objective", "reg:squarederror"},
          {"path_smooth", 0.0},
          {"posterior_sampling", false},
          {"process_type", "default"},
          {"sampling_method", "uniform"},
          {"scale_pos_weight", 1.0},
          {"seed", 0u},
          {"subsample", 1.0},
          {"toad_penalty_feature", 0.0},
          {"toad_penalty_threshold", 0.0},
          {"tree_method", "auto"},
          {"use_quantized_grad", false}};
}

// Whole exports against literal values: every key present, none extra, and
// each value in its JSON form (counts as integers, numbers as floats), which
// the text of the JSON shows.
TEST(ConfigExport, WholeExportsMatchLiteralValues) {
  struct Case {
    const char* mapping;
    Json changed;  // keys that differ from the default export; null: not written
  };
  // The cases are the default itself plus dart, survival, ebm and distributional settings. A
  // ranking, survival, multiclass or dist:* objective drops scale_pos_weight, and rank:ndcg adds
  // lambdarank_num_pair_per_sample as 32. Monotone constraints given as text come out as integers,
  // and seed 18446744073709551615, the largest 64-bit unsigned value, stays unsigned. langevin
  // adds model_shrink_rate 0.001 in constant mode. Quantized gradients add stochastic_rounding
  // true and quant_train_renew_leaf false, and ebm adds ebm_boulevard false.
  const std::vector<Case> cases{
      {"{}", Json::object()},
      {R"~({"booster": "dart", "rate_drop": 0.2, "skip_drop": 0.5, "one_drop": true, "objective": "rank:ndcg",
          "eval_metric": ["ndcg@10", "map"], "bagging_by_query": true, "subsample": 0.7, "nthread": 4,
          "seed": 18446744073709551615, "max_delta_step": 0.7, "monotone_constraints": "(1,0,-1)",
          "interaction_constraints": [[0, 2], [1]], "grow_policy": "lossguide", "max_leaves": 31, "max_depth": 0,
          "max_bin": 63, "tree_method": "hist", "path_smooth": 0.5})~",
       {{"booster", "dart"},
        {"rate_drop", 0.2},
        {"skip_drop", 0.5},
        {"one_drop", true},
        {"objective", "rank:ndcg"},
        {"scale_pos_weight", nullptr},
        {"lambdarank_num_pair_per_sample", 32u},
        {"eval_metric", {"ndcg@10", "map"}},
        {"bagging_by_query", true},
        {"subsample", 0.7},
        {"nthread", 4u},
        {"seed", 18446744073709551615u},
        {"max_delta_step", 0.7},
        {"monotone_constraints", {1, 0, -1}},
        {"interaction_constraints", {{0u, 2u}, {1u}}},
        {"grow_policy", "lossguide"},
        {"max_leaves", 31u},
        {"max_depth", 0u},
        {"max_bin", 63u},
        {"tree_method", "hist"},
        {"path_smooth", 0.5}}},
      {R"({"objective": "survival:aft", "aft_loss_distribution": "logistic", "aft_loss_distribution_scale": 2,
          "eval_metric": ["aft-nloglik", "mphe"], "huber_slope": 0.5, "langevin": true,
          "diffusion_temperature": 50, "use_quantized_grad": true, "num_grad_quant_bins": 8, "base_score": 0.25})",
       {{"objective", "survival:aft"},
        {"scale_pos_weight", nullptr},
        {"aft_loss_distribution", "logistic"},
        {"aft_loss_distribution_scale", 2.0},
        {"huber_slope", 0.5},
        {"eval_metric", {"aft-nloglik", "mphe"}},
        {"langevin", true},
        {"diffusion_temperature", 50.0},
        {"model_shrink_rate", 0.001},
        {"model_shrink_mode", "constant"},
        {"use_quantized_grad", true},
        {"num_grad_quant_bins", 8u},
        {"stochastic_rounding", true},
        {"quant_train_renew_leaf", false},
        {"base_score", 0.25}}},
      {R"({"booster": "ebm", "ebm_interactions": 3, "ebm_outer_bags": 8, "ebm_bag_fraction": 0.5,
          "ebm_early_stopping_rounds": 4, "ebm_early_stopping_tolerance": 0.001, "objective": "multi:softprob",
          "num_class": 4, "eval_metric": "mlogloss", "extra_trees": true, "extra_seed": 11})",
       {{"booster", "ebm"},
        {"ebm_interactions", 3u},
        {"ebm_outer_bags", 8u},
        {"ebm_bag_fraction", 0.5},
        {"ebm_boulevard", false},
        {"ebm_early_stopping_rounds", 4u},
        {"ebm_early_stopping_tolerance", 0.001},
        {"objective", "multi:softprob"},
        {"scale_pos_weight", nullptr},
        {"num_class", 4u},
        {"eval_metric", {"mlogloss"}},
        {"extra_trees", true},
        {"extra_seed", 11u}}},
      {R"({"objective": "dist:negbinomial", "dist_gradient": "natural", "dist_split_direction": "cyclic",
          "multi_strategy": "multi_output_tree", "eval_metric": ["nll", "crps"], "process_type": "update",
          "refresh_leaf": false, "linear_tree": false})",
       {{"objective", "dist:negbinomial"},
        {"scale_pos_weight", nullptr},
        {"dist_gradient", "natural"},
        {"dist_split_direction", "cyclic"},
        {"multi_strategy", "multi_output_tree"},
        {"eval_metric", {"nll", "crps"}},
        {"process_type", "update"},
        {"refresh_leaf", false}}},
  };
  // Builds the expected export from the default. A null in `changed` erases the key, and any other
  // value replaces or adds it.
  for (const auto& c : cases) {
    Json want = default_export();
    for (const auto& [key, value] : c.changed.items()) {
      if (value.is_null()) {
        want.erase(key);
      } else {
        want[key] = value;
      }
    }
    const Json flat = exported(c.mapping);
    EXPECT_EQ(flat, want) << c.mapping;
    // nlohmann::json equality converts between integer and float before comparing, so 6 and 6.0
    // are equal. Comparing the dump texts as well catches a count written as a float or a real
    // written as an integer.
    EXPECT_EQ(flat.dump(), want.dump()) << c.mapping;
  }
}

TEST(ConfigExport, SwitchedKeysAndZerosForUnset) {
  struct Case {
    const char* mapping;
    Json expected;  // a subset of the export; null values mean "not written"
  };
  // max_delta_step 0 is written as 0.0. Boulevard writes truncation and dropout as 0.0 when they
  // are unset. Ebm writes rounds 0 and leaves the tolerance out, but writes 1e-5 once rounds are
  // above 0. A zero model_shrink_rate drops the mode, and an unset temperature is left out.
  // posterior_sampling leaves both langevin and model_shrink_rate out. mphe brings huber_slope
  // 1.0, and dist:normal writes the fisher gradient without a split direction.
  const std::vector<Case> cases{
      {R"({"max_delta_step": 0})", {{"max_delta_step", 0.0}}},
      {R"({"max_delta_step": 0.5})", {{"max_delta_step", 0.5}}},
      {R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.5})",
       {{"bagging_by_query", true}, {"subsample", 0.5}, {"lambdarank_num_pair_per_sample", 32}}},
      {R"({"booster": "boulevard"})", {{"boulevard_truncation", 0.0}, {"boulevard_dropout", 0.0}}},
      {R"({"booster": "ebm"})", {{"ebm_early_stopping_rounds", 0}, {"ebm_early_stopping_tolerance", nullptr}}},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 3, "ebm_bag_fraction": 0.5})",
       {{"ebm_early_stopping_rounds", 3}, {"ebm_early_stopping_tolerance", 1e-5}}},
      {R"({"langevin": true, "model_shrink_rate": 0})",
       {{"langevin", true},
        {"model_shrink_rate", 0.0},
        {"model_shrink_mode", nullptr},
        {"diffusion_temperature", nullptr}}},
      {R"({"langevin": true, "posterior_sampling": true})",
       {{"langevin", true}, {"model_shrink_rate", nullptr}, {"posterior_sampling", true}}},
      {R"({"posterior_sampling": true})",
       {{"langevin", nullptr}, {"model_shrink_rate", nullptr}, {"posterior_sampling", true}}},
      {R"({"langevin": true, "diffusion_temperature": 50})",
       {{"diffusion_temperature", 50.0}, {"model_shrink_rate", 0.001}, {"model_shrink_mode", "constant"}}},
      {R"({"monotone_constraints": ["none", "increasing", "decreasing"]})", {{"monotone_constraints", {0, 1, -1}}}},
      {R"({"eval_metric": "tweedie-nloglik@1.2345678"})", {{"eval_metric", {"tweedie-nloglik@1.2345678"}}}},
      {R"({"objective": "reg:pseudohubererror", "huber_slope": 2, "eval_metric": "mphe"})", {{"huber_slope", 2.0}}},
      {R"({"eval_metric": ["mphe"]})", {{"huber_slope", 1.0}, {"eval_metric", {"mphe"}}}},
      {R"({"objective": "dist:normal", "eval_metric": "nll"})",
       {{"eval_metric", {"nll"}}, {"dist_gradient", "fisher"}, {"dist_split_direction", nullptr}}},
      {R"({"process_type": "update", "refresh_leaf": false})", {{"process_type", "update"}, {"refresh_leaf", false}}},
  };
  for (const auto& c : cases) {
    const Json flat = exported(c.mapping);
    for (const auto& [key, value] : c.expected.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(flat.contains(key)) << c.mapping << " " << key;
      } else {
        // value() with a null default is used because flat is const, and operator[] on a const
        // json with an absent key is undefined. An absent key then reads as null and fails against
        // the expected value.
        EXPECT_EQ(flat.value(key, Json()), value) << c.mapping << " " << key;
      }
    }
  }
}

TEST(ConfigExport, RefusesWhatTheFlatFormCannotHold) {
  struct Case {
    std::string what;
    std::function<void(TrainingParams&)> change;
    std::string expected;
  };
  // Each case changes a default record in code and expects to_xgboost's refusal text. The flat
  // form holds one value per metric parameter and takes the nll family from the objective. So
  // metrics whose slope, scale or levels differ from the configuration's, or whose family differs
  // from the objective's, cannot be written. The last case shows the export also refuses an
  // invalid record, here eta -1.
  const std::vector<Case> cases{
      {"contradicting slope",
       [](auto& p) {
         objective::ObjectiveParts parts;
         parts.huber_slope = 2.0;
         p.objective = **objective::Objective::from_parts("reg:pseudohubererror", parts);
         // The objective's slope is 2.0 and the metric's is 3.0. A single huber_slope key cannot
         // hold both, so the refusal names the two values.
         p.eval_metric = {metric::EvalMetric::mphe(3.0)};
       },
       "invalid parameter `eval_metric`: `mphe` reads `huber_slope` = 3.0 in XGBoost's flat form, which the "
       "configuration sets to 2.0"},
      {"two aft scales",
       [](auto& p) {
         // Two aft metrics with scales 1.0 and 2.0. The refusal names the second one, 2.0, against
         // 1.0.
         p.eval_metric = {metric::EvalMetric::aft(objective::AftDistribution::Normal, 1.0),
                          metric::EvalMetric::aft(objective::AftDistribution::Normal, 2.0)};
       },
       "invalid parameter `eval_metric`: `aft-nloglik` reads `aft_loss_distribution_scale` = 2.0 in XGBoost's flat "
       "form, which the configuration sets to 1.0"},
      {"levels",
       [](auto& p) { p.eval_metric = {metric::EvalMetric::quantile({0.1, 0.9}), metric::EvalMetric::quantile({0.5})}; },
       "invalid parameter `eval_metric`: `quantile` reads `quantile_alpha` = [0.5] in XGBoost's flat form, which the "
       "configuration sets to [0.1,0.9]"},
      {"family",
       [](auto& p) {
         p.objective = **objective::Objective::from_parts("dist:normal", {});
         // The objective is of the normal family while the metric scores the gamma family, so the
         // pair has no flat form.
         p.eval_metric = {metric::EvalMetric::nll(objective::DistFamily::Gamma)};
       },
       "invalid parameter `eval_metric`: `nll` of the `dist:gamma` family has no flat form with objective "
       "`dist:normal` (XGBoost's form takes the family from the `dist:*` objective)"},
      {"invalid first", [](auto& p) { p.eta = -1; }, "invalid parameter `eta`: must be > 0, got -1"},
  };
  // A fresh record for each case keeps one case's changes out of the next. refusal() gives the
  // display text of a refused result, or "accepted".
  for (const auto& c : cases) {
    TrainingParams p;
    c.change(p);
    EXPECT_EQ(refusal(p.to_xgboost()), c.expected) << c.what;
  }
}

// Builds an objective around a custom loss with the given name, rmse as its default metric, and a
// gradient that zeroes the output pairs.
objective::Objective custom_named(std::string name) {
  objective::CustomLoss::Parts parts{std::move(name), objective::DefaultMetric::plain("rmse")};
  parts.gradient_fn = [](auto, auto, auto, std::span<GradPair> out) {
    for (auto& g : out) g = {};
  };
  std::shared_ptr<const objective::CustomLoss> loss = *objective::CustomLoss::make(std::move(parts));
  return objective::Objective::custom(loss);
}

// validate accepts a custom loss under a new name, but to_xgboost refuses it, and that refusal
// comes even when eta is also invalid. A custom loss named after a built-in objective, reg:linear
// included, is refused by validate itself.
TEST(ConfigExport, CustomLossesHaveNoFlatForm) {
  TrainingParams p;
  p.objective = custom_named("my_loss");
  EXPECT_EQ(refusal(p.validate()), "accepted");
  // Refused before any other rule.
  p.eta = -1;
  EXPECT_EQ(refusal(p.to_xgboost()),
            "invalid parameter `objective`: the custom loss `my_loss` has no XGBoost flat form");
  // A custom loss may not take a built-in objective's name, as which a saved model would reload.
  for (std::string taken : {"reg:squarederror", "dist:gamma", "reg:linear"}) {
    TrainingParams q;
    q.objective = custom_named(taken);
    EXPECT_EQ(refusal(q.validate()), "invalid parameter `objective`: the custom loss is named `" + taken +
                                         "`, a built-in objective's name, as which a saved model would reload; "
                                         "rename the loss")
        << taken;
  }
}

// emit::json writes NaN and negative infinity as JSON null, and writes a finite number unchanged.
TEST(ConfigExport, NonFiniteNumbersAreNull) {
  EXPECT_TRUE(xgboost::emit::json(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(xgboost::emit::json(-std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(xgboost::emit::json(0.25), 0.25);
}

// Reading the export back gives the same configuration: nothing differs in
// the change check and the second export is the first.
TEST(ConfigExport, RoundTripsThroughTheReader) {
  // The mappings span boosters, objectives with their parameters and metrics, and switched groups
  // with and without their own keys. They also include a zero max_delta_step, the largest 64-bit
  // seed, and constraints given as text.
  const std::vector<const char*> mappings{
      "{}",
      R"({"posterior_sampling": true})",
      R"({"langevin": true})",
      R"({"langevin": true, "posterior_sampling": true})",
      R"({"langevin": true, "model_shrink_rate": 0, "diffusion_temperature": 20})",
      R"({"model_shrink_rate": 0.25, "model_shrink_mode": "decreasing"})",
      R"({"booster": "dart", "rate_drop": 0.2, "skip_drop": 0.5, "one_drop": true})",
      R"({"booster": "boulevard", "boulevard_dropout": 0.25, "boulevard_truncation": 3})",
      R"({"booster": "boulevard"})",
      R"({"booster": "ebm", "ebm_early_stopping_rounds": 4, "ebm_bag_fraction": 0.5, "ebm_outer_bags": 8,
          "ebm_interactions": 3, "ebm_early_stopping_tolerance": 0.001})",
      R"({"booster": "ebm", "ebm_boulevard": true})",
      R"({"booster": "gblinear", "lambda": 0.5, "alpha": 0.1})",
      R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.7, "eval_metric": ["ndcg@10", "map"]})",
      R"({"objective": "binary:logistic", "pos_bagging_fraction": 0.5, "scale_pos_weight": 3,
          "eval_metric": ["auc", "logloss"]})",
      R"({"objective": "multi:softprob", "num_class": 4, "eval_metric": "mlogloss"})",
      R"({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9], "eval_metric": "quantile"})",
      R"({"eval_metric": ["mphe", "aft-nloglik", "expectile"], "huber_slope": 0.5, "expectile_alpha": 0.3,
          "aft_loss_distribution": "extreme", "aft_loss_distribution_scale": 2})",
      R"({"objective": "survival:aft", "aft_loss_distribution": "logistic", "eval_metric": "aft-nloglik"})",
      R"({"objective": "dist:negbinomial", "dist_gradient": "natural", "dist_split_direction": "cyclic",
          "multi_strategy": "multi_output_tree", "eval_metric": ["nll", "crps"]})",
      R"({"objective": "reg:tweedie", "tweedie_variance_power": 1.3, "eval_metric": "tweedie-nloglik@1.2345678"})",
      R"({"max_delta_step": 0, "base_score": 0.5, "seed": 18446744073709551615, "nthread": 4})",
      R"({"max_delta_step": 0.7, "objective": "count:poisson"})",
      R"({"process_type": "update", "refresh_leaf": false})",
      R"({"extra_trees": true, "extra_seed": 11, "tree_method": "hist"})",
      R"({"linear_tree": true, "linear_lambda": 0.01})",
      R"({"use_quantized_grad": true, "num_grad_quant_bins": 8, "stochastic_rounding": false,
          "quant_train_renew_leaf": true})",
      R"({"grow_policy": "symmetric", "max_depth": 5})",
      R"({"toad_penalty_feature": 0.1, "toad_penalty_threshold": 0.2})",
      R"({"grow_policy": "lossguide", "max_leaves": 31, "max_depth": 0, "max_bin": 63})",
      R"~({"monotone_constraints": "(1,0,-1)", "interaction_constraints": [[0, 2], [1]], "path_smooth": 0.5,
          "colsample_bytree": 0.5, "colsample_bylevel": 0.25, "colsample_bynode": 0.125, "subsample": 0.75,
          "sampling_method": "gradient_based", "min_child_weight": 0, "gamma": 2})~",
  };
  for (const char* mapping : mappings) {
    auto first = read_flat(mapping);
    ASSERT_TRUE(first) << mapping << ": " << first.error().display();
    auto flat = first->to_xgboost();
    ASSERT_TRUE(flat) << mapping << ": " << flat.error().display();
    // The export is read back as a Json value, while the first read took text.
    auto second = read_flat(*flat);
    // On failure the export's dump is printed, to show what the reader refused.
    ASSERT_TRUE(second) << mapping << ": " << second.error().display() << "\n" << flat->dump();
    // The second record must show no change from the first. The ASSERTs above end the whole test
    // at the first refused step.
    EXPECT_EQ(refusal(second->refuse_changes_from(*first, "params", "round trip")), "accepted") << mapping;
    // value_or(Json()) turns a refused second export into null, so the comparison fails instead of
    // dereferencing an error.
    EXPECT_EQ(second->to_xgboost().value_or(Json()), *flat) << mapping;
  }
}

}  // namespace
}  // namespace kelvara::config
