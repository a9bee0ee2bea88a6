// The flat form of a configuration: the reader (parse) reads every key written
// here back into the same settings, so keys that apply only under a switch are
// written only when the switch is on.
#include "config/xgboost/emit.hpp"

#include <fmt/format.h>

#include <cmath>

#include "config/json_text.hpp"
#include "config/params.hpp"
#include "error/number.hpp"
#include "objective/param_table.hpp"

namespace kelvara::config {
namespace {

using Json = nlohmann::json;
using xgboost::emit::json;
using metric::MetricKind;

Json numbers(const std::vector<double>& values) {
  Json out = Json::array();
  for (double v : values) out.push_back(json(v));
  return out;
}

// The flat name of a metric; a Tweedie metric keeps its full power so that the
// reader gets the same power back.
std::string flat_metric_name(const metric::EvalMetric& m) {
  if (const auto* power = m.get<metric::TweediePower>()) return "tweedie-nloglik@" + error::format_number(power->rho);
  return m.name();
}

using Pairs = std::vector<std::pair<std::string_view, Json>>;

// Adds a metric's parameter unless the same key already holds the same value;
// a different value cannot be written next to it.
Status add_metric_pair(Pairs& pairs, const metric::EvalMetric& m, std::string_view key, Json value) {
  for (const auto& [k, existing] : pairs) {
    if (k != key) continue;
    if (existing == value) return {};
    return fail(error::invalid_parameter(
        "eval_metric", fmt::format("`{}` reads `{}` = {} in XGBoost's flat form, which the configuration sets to {}",
                                   m.name(), key, compact_json(value), compact_json(existing))));
  }
  pairs.emplace_back(key, std::move(value));
  return {};
}

Status add_metric_pairs(Pairs& pairs, const metric::EvalMetric& m, const objective::Objective& objective) {
  switch (m.kind()) {
    case MetricKind::Mphe: return add_metric_pair(pairs, m, "huber_slope", json(m.get<metric::HuberSlope>()->slope));
    case MetricKind::Quantile:
      return add_metric_pair(pairs, m, "quantile_alpha", numbers(m.get<metric::Levels>()->levels));
    case MetricKind::Expectile:
      return add_metric_pair(pairs, m, "expectile_alpha", numbers(m.get<metric::Levels>()->levels));
    case MetricKind::AftNLogLik: {
      const auto* aft = m.get<metric::AftParams>();
      KV_CHECK(add_metric_pair(pairs, m, "aft_loss_distribution", Json(std::string(name(aft->distribution)))));
      return add_metric_pair(pairs, m, "aft_loss_distribution_scale", json(aft->scale));
    }
    case MetricKind::Nll:
    case MetricKind::Crps: {
      // The flat form takes the family from the `dist:*` objective.
      const auto family = m.get<metric::Family>()->family;
      const auto* dist = objective.get<objective::DistObjective>();
      if (dist && dist->family == family) return {};
      return fail(error::invalid_parameter(
          "eval_metric",
          fmt::format("`{}` of the `{}` family has no flat form with objective `{}` (XGBoost's form takes the family "
                      "from the `dist:*` objective)",
                      m.name(), objective::objective_name(family), objective.name())));
    }
    default: return {};
  }
}

}  // namespace

namespace xgboost::emit {

Json json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace xgboost::emit

Result<Json> TrainingParams::to_xgboost() const {
  if (const auto* custom = objective.get<objective::CustomObjective>()) {
    return fail(error::invalid_parameter("objective",
                                         fmt::format("the custom loss `{}` has no XGBoost flat form", custom->name)));
  }
  KV_CHECK(validate());

  Pairs pairs;
  const auto parts = objective.parts();
  for (const auto& row : objective::OBJECTIVE_PARAMS) {
    if (!row.applies(objective)) continue;
    if (auto value = row.value(parts)) pairs.emplace_back(row.key, std::move(*value));
  }
  for (const auto& m : eval_metric) KV_CHECK(add_metric_pairs(pairs, m, objective));

  Json out = Json::object();
  out["booster"] = std::string(booster_name(booster));
  if (const auto* b = std::get_if<Boulevard>(&booster)) {
    out["boulevard_dropout"] = json(b->dropout);
    out["boulevard_truncation"] = json(b->truncation.value_or(0.0));  // 0 reads back as none
  }
  if (const auto* e = std::get_if<Ebm>(&booster)) {
    out["ebm_interactions"] = e->interactions;
    out["ebm_outer_bags"] = e->outer_bags;
    out["ebm_bag_fraction"] = json(e->bag_fraction);
    out["ebm_boulevard"] = e->boulevard;
    out["ebm_early_stopping_rounds"] = e->early_stopping_rounds;
    if (e->early_stopping_rounds > 0) out["ebm_early_stopping_tolerance"] = json(e->early_stopping_tolerance);
  }
  if (const auto* d = std::get_if<Dart>(&booster)) {
    out["rate_drop"] = json(d->rate_drop);
    out["skip_drop"] = json(d->skip_drop);
    out["one_drop"] = d->one_drop;
  }
  out["nthread"] = nthread;
  out["seed"] = seed;
  out["device"] = std::string(name(device));
  out["objective"] = objective.name();
  for (auto& [key, value] : pairs) out[std::string(key)] = std::move(value);
  if (base_score) out["base_score"] = json(*base_score);
  Json metrics = Json::array();
  for (const auto& m : eval_metric) metrics.push_back(flat_metric_name(m));
  out["eval_metric"] = std::move(metrics);
  out["eta"] = json(eta);
  out["gamma"] = json(gamma);
  out["max_depth"] = max_depth;
  out["max_leaves"] = max_leaves;
  out["min_child_weight"] = json(min_child_weight);
  // 0 reads back as unbounded; the default is left out.
  if (max_delta_step.kind() == MaxDeltaStep::Kind::Bounded) out["max_delta_step"] = json(max_delta_step.bound());
  if (max_delta_step.kind() == MaxDeltaStep::Kind::Unbounded) out["max_delta_step"] = json(0.0);
  if (bagging_by_query) out["bagging_by_query"] = true;
  out["subsample"] = json(bagging_by_query ? *bagging_by_query : subsample);
  out["colsample_bytree"] = json(colsample_bytree);
  out["colsample_bylevel"] = json(colsample_bylevel);
  out["colsample_bynode"] = json(colsample_bynode);
  out["lambda"] = json(lambda);
  out["alpha"] = json(alpha);
  out["tree_method"] = std::string(name(tree_method));
  out["grow_policy"] = std::string(name(grow_policy));
  out["max_bin"] = max_bin;
  Json monotone = Json::array();
  for (Monotone m : monotone_constraints) {
    monotone.push_back(m == Monotone::Increasing ? 1 : m == Monotone::Decreasing ? -1 : 0);
  }
  out["monotone_constraints"] = std::move(monotone);
  Json interactions = Json::array();
  for (const auto& set : interaction_constraints) interactions.push_back(set);
  out["interaction_constraints"] = std::move(interactions);
  out["num_parallel_tree"] = num_parallel_tree;
  out["sampling_method"] = std::string(name(sampling_method));
  if (balanced_bagging) {
    out["pos_bagging_fraction"] = json(balanced_bagging->pos_bagging_fraction);
    out["neg_bagging_fraction"] = json(balanced_bagging->neg_bagging_fraction);
  }
  out["multi_strategy"] = std::string(name(multi_strategy));
  out["process_type"] = process_type ? "update" : "default";
  if (process_type) out["refresh_leaf"] = *process_type;
  out["extra_trees"] = extra_trees.has_value();
  if (extra_trees) out["extra_seed"] = *extra_trees;
  out["path_smooth"] = json(path_smooth);
  out["linear_tree"] = linear_tree.has_value();
  if (linear_tree) out["linear_lambda"] = json(*linear_tree);
  out["use_quantized_grad"] = use_quantized_grad.has_value();
  if (use_quantized_grad) {
    out["num_grad_quant_bins"] = use_quantized_grad->num_grad_quant_bins;
    out["stochastic_rounding"] = use_quantized_grad->stochastic_rounding;
    out["quant_train_renew_leaf"] = use_quantized_grad->quant_train_renew_leaf;
  }
  out["toad_penalty_feature"] = json(toad_penalty_feature);
  out["toad_penalty_threshold"] = json(toad_penalty_threshold);
  // Written only with the record: posterior sampling alone switches Langevin
  // boosting on without it, and reading `langevin` back would add one.
  if (langevin) {
    out["langevin"] = true;
    if (langevin->diffusion_temperature) out["diffusion_temperature"] = json(*langevin->diffusion_temperature);
  }
  if (model_shrink) {
    out["model_shrink_rate"] = json(model_shrink->rate);
    out["model_shrink_mode"] = std::string(name(model_shrink->mode));
  } else if (langevin && !posterior_sampling) {
    // Keeps the reader from giving Langevin boosting its default shrinkage.
    out["model_shrink_rate"] = json(0.0);
  }
  out["posterior_sampling"] = posterior_sampling;
  return out;
}

}  // namespace kelvara::config
