// Every training key, once: its kind of value, its default, how the reader
// settles it, the switch it needs and the member of TrainingParams it lands in.
// The flat record of given keys, the plain members of TrainingParams, the
// reader and the writer of flat keys, the check of keys given without their
// switch, the change check and the settings in-place updates may vary are
// generated from this list or walk the rows it generates.
#pragma once

#include <cstdint>

#include "config/key_kinds.hpp"

// X(key, kind, fallback, scope, group, member, online), in table order (the
// order of messages that list the keys):
// - key: the flat key.
// - kind: the kind of value it takes (config/key_kinds.hpp; types are written
//   as seen from any namespace inside kelvara::config).
// - fallback: its value when not given; `_` for the objective's parameters,
//   whose defaults objective/param_list.hpp holds.
// - scope: how the reader settles it.
//     Plain      the TrainingParams member of the same name, generated here;
//                read and written as it is;
//     Own        a setting with rules of its own in the reader and the writer;
//     Part       a field of the setting `member` (a booster's or a switch's);
//     Objective  a parameter of the objective or its metrics.
// - group: the switch without which giving the key is refused (KeyGroup), in
//   the reader's order of switches; Always for none.
// - member: the TrainingParams member that holds the value. Plain and Own keys
//   name their member in the change check; the two bagging fractions share one.
// - online: for Plain and Own keys, whether in-place updates take any value
//   (Free) or only the default (Fixed); `_` for the others.
#define KELVARA_TRAINING_KEYS(X)                                                                                    \
  X(booster, kinds::Name<FlatBooster>, FlatBooster::Gbtree, Own, Always, booster, Free)                              \
  X(nthread, kinds::Count, 0, Plain, Always, nthread, Free)                                                         \
  X(seed, kinds::Seed, 0, Plain, Always, seed, Free)                                                                \
  X(device, kinds::Name<Device>, Device::Cpu, Plain, Always, device, Fixed)                                         \
  X(objective, kinds::Text, "reg:squarederror", Own, Always, objective, Free)                                       \
  X(num_class, kinds::Count, _, Objective, Always, objective, _)                                                   \
  X(base_score, kinds::RealOrNull, std::nullopt, Plain, Always, base_score, Free)                                   \
  X(eval_metric, kinds::Texts, {}, Own, Always, eval_metric, Free)                                                  \
  X(tweedie_variance_power, kinds::Real, _, Objective, Always, objective, _)                                        \
  X(huber_slope, kinds::Real, _, Objective, Always, objective, _)                                                   \
  X(lambdarank_num_pair_per_sample, kinds::Count, _, Objective, Always, objective, _)                               \
  X(quantile_alpha, kinds::Reals, _, Objective, Always, objective, _)                                               \
  X(expectile_alpha, kinds::Reals, _, Objective, Always, objective, _)                                              \
  X(aft_loss_distribution, kinds::Name<objective::AftDistribution>, _, Objective, Always, objective, _)             \
  X(aft_loss_distribution_scale, kinds::Real, _, Objective, Always, objective, _)                                   \
  X(dist_gradient, kinds::Name<objective::DistGradient>, _, Objective, Always, objective, _)                        \
  X(dist_split_direction, kinds::Name<objective::DistSplitDirection>, _, Objective, Always, objective, _)           \
  X(eta, kinds::Real, 0.3, Plain, Always, eta, Free)                                                                \
  X(gamma, kinds::Real, 0.0, Plain, Always, gamma, Free)                                                            \
  X(max_depth, kinds::Count, 6, Plain, Always, max_depth, Free)                                                     \
  X(max_leaves, kinds::Count, 0, Plain, Always, max_leaves, Fixed)                                                  \
  X(min_child_weight, kinds::Real, 1.0, Plain, Always, min_child_weight, Free)                                      \
  X(max_delta_step, kinds::RealOrNull, std::nullopt, Own, Always, max_delta_step, Free)                             \
  X(subsample, kinds::Real, 1.0, Plain, Always, subsample, Fixed)                                                   \
  X(colsample_bytree, kinds::Real, 1.0, Plain, Always, colsample_bytree, Fixed)                                     \
  X(colsample_bylevel, kinds::Real, 1.0, Plain, Always, colsample_bylevel, Fixed)                                   \
  X(colsample_bynode, kinds::Real, 1.0, Plain, Always, colsample_bynode, Fixed)                                     \
  X(lambda, kinds::Real, 1.0, Plain, Always, lambda, Free)                                                          \
  X(alpha, kinds::Real, 0.0, Plain, Always, alpha, Free)                                                            \
  X(scale_pos_weight, kinds::Real, _, Objective, Always, objective, _)                                              \
  X(tree_method, kinds::Name<TreeMethod>, TreeMethod::Auto, Plain, Always, tree_method, Free)                       \
  X(grow_policy, kinds::Name<GrowPolicy>, GrowPolicy::Depthwise, Plain, Always, grow_policy, Fixed)                 \
  X(max_bin, kinds::Count, 256, Plain, Always, max_bin, Free)                                                       \
  X(monotone_constraints, kinds::Monotones, {}, Plain, Always, monotone_constraints, Fixed)                          \
  X(interaction_constraints, kinds::IndexLists, {}, Plain, Always, interaction_constraints, Fixed)                  \
  X(num_parallel_tree, kinds::Count, 1, Plain, Always, num_parallel_tree, Fixed)                                    \
  X(sampling_method, kinds::Name<SamplingMethod>, SamplingMethod::Uniform, Plain, Always, sampling_method, Fixed)   \
  X(pos_bagging_fraction, kinds::Real, 1.0, Own, Always, balanced_bagging, Fixed)                                   \
  X(neg_bagging_fraction, kinds::Real, 1.0, Own, Always, balanced_bagging, Fixed)                                   \
  X(bagging_by_query, kinds::Flag, false, Own, Always, bagging_by_query, Fixed)                                     \
  X(multi_strategy, kinds::Name<MultiStrategy>, MultiStrategy::OneOutputPerTree, Plain, Always, multi_strategy,     \
    Free)                                                                                                           \
  X(process_type, kinds::Name<FlatProcess>, FlatProcess::Default, Own, Always, process_type, Fixed)                 \
  X(refresh_leaf, kinds::Flag, true, Part, Refresh, process_type, _)                                                \
  X(extra_trees, kinds::Flag, false, Own, Always, extra_trees, Fixed)                                               \
  X(extra_seed, kinds::Seed, 6, Part, ExtraTrees, extra_trees, _)                                                   \
  X(path_smooth, kinds::Real, 0.0, Plain, Always, path_smooth, Fixed)                                               \
  X(linear_tree, kinds::Flag, false, Own, Always, linear_tree, Fixed)                                               \
  X(linear_lambda, kinds::Real, 0.0, Part, LinearTree, linear_tree, _)                                              \
  X(use_quantized_grad, kinds::Flag, false, Own, Always, use_quantized_grad, Fixed)                                 \
  X(num_grad_quant_bins, kinds::Count, 4, Part, Quantized, use_quantized_grad, _)                                   \
  X(stochastic_rounding, kinds::Flag, true, Part, Quantized, use_quantized_grad, _)                                 \
  X(quant_train_renew_leaf, kinds::Flag, false, Part, Quantized, use_quantized_grad, _)                             \
  X(rate_drop, kinds::Real, 0.0, Part, Dart, booster, _)                                                            \
  X(skip_drop, kinds::Real, 0.0, Part, Dart, booster, _)                                                            \
  X(one_drop, kinds::Flag, false, Part, Dart, booster, _)                                                           \
  X(toad_penalty_feature, kinds::Real, 0.0, Plain, Always, toad_penalty_feature, Fixed)                             \
  X(toad_penalty_threshold, kinds::Real, 0.0, Plain, Always, toad_penalty_threshold, Fixed)                         \
  X(langevin, kinds::Flag, false, Own, Always, langevin, Fixed)                                                     \
  X(diffusion_temperature, kinds::Real, Langevin::kDefaultTemperature, Part, Langevin, langevin, _)                 \
  X(model_shrink_rate, kinds::RealZeroNone, 0.0, Own, Always, model_shrink, Fixed)                                  \
  X(model_shrink_mode, kinds::Name<ModelShrinkMode>, ModelShrinkMode::Constant, Part, Shrink, model_shrink, _)      \
  X(posterior_sampling, kinds::Flag, false, Plain, Always, posterior_sampling, Fixed)                               \
  X(boulevard_dropout, kinds::Real, 0.0, Part, Boulevard, booster, _)                                               \
  X(boulevard_truncation, kinds::RealZeroNone, 0.0, Part, Boulevard, booster, _)                                    \
  X(ebm_interactions, kinds::Count, 0, Part, Ebm, booster, _)                                                       \
  X(ebm_outer_bags, kinds::Count, 1, Part, Ebm, booster, _)                                                         \
  X(ebm_bag_fraction, kinds::Real, 1.0, Part, Ebm, booster, _)                                                      \
  X(ebm_boulevard, kinds::Flag, false, Part, Ebm, booster, _)                                                       \
  X(ebm_early_stopping_rounds, kinds::Count, 0, Part, Ebm, booster, _)                                              \
  X(ebm_early_stopping_tolerance, kinds::Real, 1e-5, Part, EbmStopping, booster, _)

// Expands `then` for the scopes named and nothing for the others:
// KELVARA_TRAINING_KEY_PLAIN_##scope(then) for Plain keys,
// KELVARA_TRAINING_KEY_NAMED_##scope(then) for the keys that name their member
// (Plain and Own), KELVARA_TRAINING_KEY_SETTLED_##scope(then) for the keys with
// a fallback here (all but the objective's).
#define KELVARA_TRAINING_KEY_PLAIN_Plain(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_PLAIN_Own(...)
#define KELVARA_TRAINING_KEY_PLAIN_Part(...)
#define KELVARA_TRAINING_KEY_PLAIN_Objective(...)
#define KELVARA_TRAINING_KEY_NAMED_Plain(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_NAMED_Own(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_NAMED_Part(...)
#define KELVARA_TRAINING_KEY_NAMED_Objective(...)
#define KELVARA_TRAINING_KEY_SETTLED_Plain(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_SETTLED_Own(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_SETTLED_Part(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_SETTLED_Objective(...)

// KELVARA_TRAINING_KEY_FREE_##online(then) expands `then` for the settings
// in-place updates take at any value.
#define KELVARA_TRAINING_KEY_FREE_Free(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_FREE_Fixed(...)
#define KELVARA_TRAINING_KEY_FREE__(...)

namespace kelvara::config {

// The switches a key may need, in the order the reader checks them.
enum class KeyGroup : std::uint8_t {
  Always,
  Dart,
  Boulevard,
  Ebm,
  EbmStopping,
  Refresh,
  ExtraTrees,
  LinearTree,
  Quantized,
  Langevin,
  Shrink,
};

}  // namespace kelvara::config
