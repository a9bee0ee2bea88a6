// Every training key, once: its kind of value, its default, how the reader
// settles it, the switch it needs and the member of TrainingParams it lands in.
// The flat record of given keys, the plain members of TrainingParams, the
// reader and the writer of flat keys, the check of keys given without their
// switch, the change check, the settings in-place updates may vary and those
// a refresh wants at their defaults are generated from this list or walk the
// rows it generates.
#pragma once

#include <cstdint>

#include "config/key_kinds.hpp"

// X(key, kind, fallback, scope, group, member, online, refresh), in table
// order (the order of messages that list the keys):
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
// - refresh: for Plain and Own keys, whether a refresh of existing trees
//   (`process_type=update`) applies the setting (Keep) or, keeping the splits
//   it has, applies none of it and wants it at its default (Reset: sampling,
//   growth and split-search options); `_` for the others.
#define KELVARA_TRAINING_KEYS(X)                                                                                      \
  X(booster, kinds::Name<FlatBooster>, FlatBooster::Gbtree, Own, Always, booster, Free, Keep)                         \
  X(nthread, kinds::Count, 0, Plain, Always, nthread, Free, Keep)                                                     \
  X(seed, kinds::Seed, 0, Plain, Always, seed, Free, Keep)                                                            \
  X(device, kinds::Name<Device>, Device::Cpu, Plain, Always, device, Fixed, Keep)                                     \
  X(objective, kinds::Text, "reg:squarederror", Own, Always, objective, Free, Keep)                                   \
  X(num_class, kinds::Count, _, Objective, Always, objective, _, _)                                                   \
  X(base_score, kinds::RealOrNull, std::nullopt, Plain, Always, base_score, Free, Keep)                               \
  X(eval_metric, kinds::Texts, {}, Own, Always, eval_metric, Free, Keep)                                              \
  X(tweedie_variance_power, kinds::Real, _, Objective, Always, objective, _, _)                                       \
  X(huber_slope, kinds::Real, _, Objective, Always, objective, _, _)                                                  \
  X(lambdarank_num_pair_per_sample, kinds::Count, _, Objective, Always, objective, _, _)                              \
  X(quantile_alpha, kinds::Reals, _, Objective, Always, objective, _, _)                                              \
  X(expectile_alpha, kinds::Reals, _, Objective, Always, objective, _, _)                                             \
  X(aft_loss_distribution, kinds::Name<objective::AftDistribution>, _, Objective, Always, objective, _, _)            \
  X(aft_loss_distribution_scale, kinds::Real, _, Objective, Always, objective, _, _)                                  \
  X(dist_gradient, kinds::Name<objective::DistGradient>, _, Objective, Always, objective, _, _)                       \
  X(dist_split_direction, kinds::Name<objective::DistSplitDirection>, _, Objective, Always, objective, _, _)          \
  X(eta, kinds::Real, 0.3, Plain, Always, eta, Free, Keep)                                                            \
  X(gamma, kinds::Real, 0.0, Plain, Always, gamma, Free, Keep)                                                        \
  X(max_depth, kinds::Count, 6, Plain, Always, max_depth, Free, Keep)                                                 \
  X(max_leaves, kinds::Count, 0, Plain, Always, max_leaves, Fixed, Keep)                                              \
  X(min_child_weight, kinds::Real, 1.0, Plain, Always, min_child_weight, Free, Keep)                                  \
  X(max_delta_step, kinds::RealOrNull, std::nullopt, Own, Always, max_delta_step, Free, Keep)                         \
  X(subsample, kinds::Real, 1.0, Plain, Always, subsample, Fixed, Reset)                                              \
  X(colsample_bytree, kinds::Real, 1.0, Plain, Always, colsample_bytree, Fixed, Reset)                                \
  X(colsample_bylevel, kinds::Real, 1.0, Plain, Always, colsample_bylevel, Fixed, Reset)                              \
  X(colsample_bynode, kinds::Real, 1.0, Plain, Always, colsample_bynode, Fixed, Reset)                                \
  X(lambda, kinds::Real, 1.0, Plain, Always, lambda, Free, Keep)                                                      \
  X(alpha, kinds::Real, 0.0, Plain, Always, alpha, Free, Keep)                                                        \
  X(scale_pos_weight, kinds::Real, _, Objective, Always, objective, _, _)                                             \
  X(tree_method, kinds::Name<TreeMethod>, TreeMethod::Auto, Plain, Always, tree_method, Free, Keep)                   \
  X(grow_policy, kinds::Name<GrowPolicy>, GrowPolicy::Depthwise, Plain, Always, grow_policy, Fixed, Keep)             \
  X(max_bin, kinds::Count, 256, Plain, Always, max_bin, Free, Keep)                                                   \
  X(monotone_constraints, kinds::Monotones, {}, Plain, Always, monotone_constraints, Fixed, Keep)                     \
  X(interaction_constraints, kinds::IndexLists, {}, Plain, Always, interaction_constraints, Fixed, Keep)              \
  X(num_parallel_tree, kinds::Count, 1, Plain, Always, num_parallel_tree, Fixed, Keep)                                \
  X(sampling_method, kinds::Name<SamplingMethod>, SamplingMethod::Uniform, Plain, Always, sampling_method, Fixed,     \
    Reset)                                                                                                            \
  X(pos_bagging_fraction, kinds::Real, 1.0, Own, Always, balanced_bagging, Fixed, Reset)                              \
  X(neg_bagging_fraction, kinds::Real, 1.0, Own, Always, balanced_bagging, Fixed, Reset)                              \
  X(bagging_by_query, kinds::Flag, false, Own, Always, bagging_by_query, Fixed, Reset)                                \
  X(multi_strategy, kinds::Name<MultiStrategy>, MultiStrategy::OneOutputPerTree, Plain, Always, multi_strategy, Free, \
    Keep)                                                                                                             \
  X(process_type, kinds::Name<FlatProcess>, FlatProcess::Default, Own, Always, process_type, Fixed, Keep)             \
  X(refresh_leaf, kinds::Flag, true, Part, Refresh, process_type, _, _)                                               \
  X(extra_trees, kinds::Flag, false, Own, Always, extra_trees, Fixed, Reset)                                          \
  X(extra_seed, kinds::Seed, 6, Part, ExtraTrees, extra_trees, _, _)                                                  \
  X(path_smooth, kinds::Real, 0.0, Plain, Always, path_smooth, Fixed, Reset)                                          \
  X(linear_tree, kinds::Flag, false, Own, Always, linear_tree, Fixed, Reset)                                          \
  X(linear_lambda, kinds::Real, 0.0, Part, LinearTree, linear_tree, _, _)                                             \
  X(use_quantized_grad, kinds::Flag, false, Own, Always, use_quantized_grad, Fixed, Reset)                            \
  X(num_grad_quant_bins, kinds::Count, 4, Part, Quantized, use_quantized_grad, _, _)                                  \
  X(stochastic_rounding, kinds::Flag, true, Part, Quantized, use_quantized_grad, _, _)                                \
  X(quant_train_renew_leaf, kinds::Flag, false, Part, Quantized, use_quantized_grad, _, _)                            \
  X(rate_drop, kinds::Real, 0.0, Part, Dart, booster, _, _)                                                           \
  X(skip_drop, kinds::Real, 0.0, Part, Dart, booster, _, _)                                                           \
  X(one_drop, kinds::Flag, false, Part, Dart, booster, _, _)                                                          \
  X(toad_penalty_feature, kinds::Real, 0.0, Plain, Always, toad_penalty_feature, Fixed, Reset)                        \
  X(toad_penalty_threshold, kinds::Real, 0.0, Plain, Always, toad_penalty_threshold, Fixed, Reset)                    \
  X(langevin, kinds::Flag, false, Own, Always, langevin, Fixed, Reset)                                                \
  X(diffusion_temperature, kinds::Real, Langevin::kDefaultTemperature, Part, Langevin, langevin, _, _)                \
  X(model_shrink_rate, kinds::RealZeroNone, 0.0, Own, Always, model_shrink, Fixed, Reset)                             \
  X(model_shrink_mode, kinds::Name<ModelShrinkMode>, ModelShrinkMode::Constant, Part, Shrink, model_shrink, _, _)     \
  X(posterior_sampling, kinds::Flag, false, Plain, Always, posterior_sampling, Fixed, Reset)                          \
  X(boulevard_dropout, kinds::Real, 0.0, Part, Boulevard, booster, _, _)                                              \
  X(boulevard_truncation, kinds::RealZeroNone, 0.0, Part, Boulevard, booster, _, _)                                   \
  X(ebm_interactions, kinds::Count, 0, Part, Ebm, booster, _, _)                                                      \
  X(ebm_outer_bags, kinds::Count, 1, Part, Ebm, booster, _, _)                                                        \
  X(ebm_bag_fraction, kinds::Real, 1.0, Part, Ebm, booster, _, _)                                                     \
  X(ebm_boulevard, kinds::Flag, false, Part, Ebm, booster, _, _)                                                      \
  X(ebm_early_stopping_rounds, kinds::Count, 0, Part, Ebm, booster, _, _)                                             \
  X(ebm_early_stopping_tolerance, kinds::Real, 1e-5, Part, EbmStopping, booster, _, _)

// Expands `then` for the scopes named and nothing for the others:
// KELVARA_TRAINING_KEY_PLAIN_##scope(then) for Plain keys,
// KELVARA_TRAINING_KEY_NAMED_##scope(then) for the keys that name their member
// (Plain and Own), KELVARA_TRAINING_KEY_PART_##scope(then) for Part keys,
// KELVARA_TRAINING_KEY_SETTLED_##scope(then) for the keys with a fallback here
// (all but the objective's).
#define KELVARA_TRAINING_KEY_PLAIN_Plain(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_PLAIN_Own(...)
#define KELVARA_TRAINING_KEY_PLAIN_Part(...)
#define KELVARA_TRAINING_KEY_PLAIN_Objective(...)
#define KELVARA_TRAINING_KEY_NAMED_Plain(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_NAMED_Own(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_NAMED_Part(...)
#define KELVARA_TRAINING_KEY_NAMED_Objective(...)
#define KELVARA_TRAINING_KEY_PART_Plain(...)
#define KELVARA_TRAINING_KEY_PART_Own(...)
#define KELVARA_TRAINING_KEY_PART_Part(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_PART_Objective(...)
#define KELVARA_TRAINING_KEY_SETTLED_Plain(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_SETTLED_Own(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_SETTLED_Part(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_SETTLED_Objective(...)

// KELVARA_TRAINING_KEY_FREE_##online(then) expands `then` for the settings
// in-place updates take at any value.
#define KELVARA_TRAINING_KEY_FREE_Free(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_FREE_Fixed(...)
#define KELVARA_TRAINING_KEY_FREE__(...)

// KELVARA_TRAINING_KEY_RESET_##refresh(then) expands `then` for the settings a
// refresh wants at their defaults.
#define KELVARA_TRAINING_KEY_RESET_Reset(...) __VA_ARGS__
#define KELVARA_TRAINING_KEY_RESET_Keep(...)
#define KELVARA_TRAINING_KEY_RESET__(...)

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

// For each Part key of switch `G`, in table order: op(to.<key>, from.<key>,
// kind{}), between records whose fields are named after the keys (the flat
// records, a switch's builder or setting).
template <KeyGroup G, class To, class From, class Op>
void for_each_part(To& to, const From& from, Op&& op) {
#define KELVARA_PART_OF_SWITCH(key, kind, fallback, scope, group, ...) \
  KELVARA_TRAINING_KEY_PART_##scope(if constexpr (KeyGroup::group == G) op(to.key, from.key, kind{});)
  KELVARA_TRAINING_KEYS(KELVARA_PART_OF_SWITCH)
#undef KELVARA_PART_OF_SWITCH
}

}  // namespace kelvara::config
