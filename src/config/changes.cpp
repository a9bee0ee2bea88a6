// The settings in which two configurations differ, for the checks that let a
// model continue or update only under the settings it was proven sound for.
#include <fmt/format.h>

#include <algorithm>

#include "config/params.hpp"

namespace kelvara::config {
namespace {

// Reals compare with ==, so a NaN never matches.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

bool same_booster(const BoosterKind& a, const BoosterKind& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<Dart>(&a)) {
    const auto& y = std::get<Dart>(b);
    return x->rate_drop == y.rate_drop && x->skip_drop == y.skip_drop && x->one_drop == y.one_drop;
  }
  if (const auto* x = std::get_if<Boulevard>(&a)) {
    const auto& y = std::get<Boulevard>(b);
    return x->dropout == y.dropout && same(x->truncation, y.truncation);
  }
  if (const auto* x = std::get_if<Ebm>(&a)) {
    const auto& y = std::get<Ebm>(b);
    // The tolerance is meaningful only while early stopping is on.
    return x->boulevard == y.boulevard && x->interactions == y.interactions && x->outer_bags == y.outer_bags &&
           x->bag_fraction == y.bag_fraction && x->early_stopping_rounds == y.early_stopping_rounds &&
           (x->early_stopping_rounds == 0 || x->early_stopping_tolerance == y.early_stopping_tolerance);
  }
  return true;
}

bool same_max_delta_step(const MaxDeltaStep& a, const MaxDeltaStep& b) {
  return a.kind() == b.kind() && (a.kind() != MaxDeltaStep::Kind::Bounded || a.bound() == b.bound());
}

bool same_quantized(const std::optional<QuantizedGrad>& a, const std::optional<QuantizedGrad>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->num_grad_quant_bins == b->num_grad_quant_bins && a->stochastic_rounding == b->stochastic_rounding &&
                a->quant_train_renew_leaf == b->quant_train_renew_leaf);
}

bool same_langevin(const std::optional<Langevin>& a, const std::optional<Langevin>& b) {
  return a.has_value() == b.has_value() && (!a || same(a->diffusion_temperature, b->diffusion_temperature));
}

bool same_model_shrink(const std::optional<ModelShrink>& a, const std::optional<ModelShrink>& b) {
  return a.has_value() == b.has_value() && (!a || (a->mode == b->mode && a->rate == b->rate));
}

}  // namespace

Status TrainingParams::refuse_changes_from(const TrainingParams& reference, std::string_view key,
                                           std::string_view reason) const {
  const TrainingParams& a = *this;
  const TrainingParams& b = reference;
  std::vector<std::string_view> differ;
  auto note = [&differ](bool equal, std::string_view name) {
    if (!equal) differ.push_back(name);
  };
  note(same_booster(a.booster, b.booster), "booster");
  note(a.nthread == b.nthread, "nthread");
  note(a.seed == b.seed, "seed");
  note(a.device == b.device, "device");
  note(a.objective == b.objective, "objective");
  note(same(a.base_score, b.base_score), "base_score");
  note(a.eval_metric == b.eval_metric, "eval_metric");
  note(a.eta == b.eta, "eta");
  note(a.gamma == b.gamma, "gamma");
  note(a.max_depth == b.max_depth, "max_depth");
  note(a.max_leaves == b.max_leaves, "max_leaves");
  note(a.min_child_weight == b.min_child_weight, "min_child_weight");
  note(same_max_delta_step(a.max_delta_step, b.max_delta_step), "max_delta_step");
  note(a.subsample == b.subsample, "subsample");
  note(a.colsample_bytree == b.colsample_bytree, "colsample_bytree");
  note(a.colsample_bylevel == b.colsample_bylevel, "colsample_bylevel");
  note(a.colsample_bynode == b.colsample_bynode, "colsample_bynode");
  note(a.lambda == b.lambda, "lambda");
  note(a.alpha == b.alpha, "alpha");
  note(a.tree_method == b.tree_method, "tree_method");
  note(a.grow_policy == b.grow_policy, "grow_policy");
  note(a.max_bin == b.max_bin, "max_bin");
  note(a.monotone_constraints == b.monotone_constraints, "monotone_constraints");
  note(a.interaction_constraints == b.interaction_constraints, "interaction_constraints");
  note(a.num_parallel_tree == b.num_parallel_tree, "num_parallel_tree");
  note(a.sampling_method == b.sampling_method, "sampling_method");
  // An absent balanced bagging counts as the fractions 1 and 1.
  const BalancedBagging none{1.0, 1.0};
  const BalancedBagging& ba = a.balanced_bagging ? *a.balanced_bagging : none;
  const BalancedBagging& bb = b.balanced_bagging ? *b.balanced_bagging : none;
  note(ba.pos_bagging_fraction == bb.pos_bagging_fraction, "pos_bagging_fraction");
  note(ba.neg_bagging_fraction == bb.neg_bagging_fraction, "neg_bagging_fraction");
  note(same(a.bagging_by_query, b.bagging_by_query), "bagging_by_query");
  note(a.multi_strategy == b.multi_strategy, "multi_strategy");
  note(a.process_type == b.process_type, "process_type");
  note(a.extra_trees == b.extra_trees, "extra_trees");
  note(a.path_smooth == b.path_smooth, "path_smooth");
  note(same(a.linear_tree, b.linear_tree), "linear_tree");
  note(same_quantized(a.use_quantized_grad, b.use_quantized_grad), "use_quantized_grad");
  note(a.toad_penalty_feature == b.toad_penalty_feature, "toad_penalty_feature");
  note(a.toad_penalty_threshold == b.toad_penalty_threshold, "toad_penalty_threshold");
  note(same_langevin(a.langevin, b.langevin), "langevin");
  note(same_model_shrink(a.model_shrink, b.model_shrink), "model_shrink_rate");
  note(a.posterior_sampling == b.posterior_sampling, "posterior_sampling");
  if (differ.empty()) return {};
  std::sort(differ.begin(), differ.end());
  std::string keys;
  for (std::size_t i = 0; i < differ.size(); ++i) {
    if (i) keys += ", ";
    keys += fmt::format("`{}`", differ[i]);
  }
  return fail(error::invalid_parameter(key, fmt::format("{}; leave {} at the default", reason, keys)));
}

}  // namespace kelvara::config
