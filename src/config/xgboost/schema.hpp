// The flat XGBoost-style vocabulary of training parameters: the 70 keys in
// their fixed order with the kind of value each takes, the aliases, and the
// record that holds one optional field per key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/enums.hpp"
#include "config/params.hpp"
#include "error/error.hpp"
#include "objective/enums.hpp"

namespace kelvara::config::xgboost {

// Value kinds; `type` is the field type in `Flat`.
namespace kinds {
struct Real {
  using type = double;
};
// Given as null is kept apart from absent.
struct RealOrNull {
  using type = std::optional<double>;
};
// A zero of either sign means none.
struct RealZeroNone {
  using type = double;
};
struct Count {
  using type = std::uint64_t;
};
struct Seed {
  using type = std::uint64_t;
};
struct Flag {
  using type = bool;
};
struct Text {
  using type = std::string;
};
template <class E>
struct Name {
  using type = E;
};
struct Reals {
  using type = std::vector<double>;
};
struct Texts {
  using type = std::vector<std::string>;
};
struct Monotones {
  using type = std::vector<Monotone>;
};
struct IndexLists {
  using type = std::vector<std::vector<std::uint32_t>>;
};
}  // namespace kinds

// Every key in table order with its kind.
#define KELVARA_FLAT_KEYS(X)                                                   \
  X(booster, kinds::Name<FlatBooster>)                                         \
  X(nthread, kinds::Count)                                                     \
  X(seed, kinds::Seed)                                                         \
  X(device, kinds::Name<Device>)                                               \
  X(objective, kinds::Text)                                                    \
  X(num_class, kinds::Count)                                                   \
  X(base_score, kinds::RealOrNull)                                             \
  X(eval_metric, kinds::Texts)                                                 \
  X(tweedie_variance_power, kinds::Real)                                       \
  X(huber_slope, kinds::Real)                                                  \
  X(lambdarank_num_pair_per_sample, kinds::Count)                              \
  X(quantile_alpha, kinds::Reals)                                              \
  X(expectile_alpha, kinds::Reals)                                             \
  X(aft_loss_distribution, kinds::Name<objective::AftDistribution>)            \
  X(aft_loss_distribution_scale, kinds::Real)                                  \
  X(dist_gradient, kinds::Name<objective::DistGradient>)                       \
  X(dist_split_direction, kinds::Name<objective::DistSplitDirection>)          \
  X(eta, kinds::Real)                                                          \
  X(gamma, kinds::Real)                                                        \
  X(max_depth, kinds::Count)                                                   \
  X(max_leaves, kinds::Count)                                                  \
  X(min_child_weight, kinds::Real)                                             \
  X(max_delta_step, kinds::RealOrNull)                                         \
  X(subsample, kinds::Real)                                                    \
  X(colsample_bytree, kinds::Real)                                             \
  X(colsample_bylevel, kinds::Real)                                            \
  X(colsample_bynode, kinds::Real)                                             \
  X(lambda, kinds::Real)                                                       \
  X(alpha, kinds::Real)                                                        \
  X(scale_pos_weight, kinds::Real)                                             \
  X(tree_method, kinds::Name<TreeMethod>)                                      \
  X(grow_policy, kinds::Name<GrowPolicy>)                                      \
  X(max_bin, kinds::Count)                                                     \
  X(monotone_constraints, kinds::Monotones)                                    \
  X(interaction_constraints, kinds::IndexLists)                                \
  X(num_parallel_tree, kinds::Count)                                           \
  X(sampling_method, kinds::Name<SamplingMethod>)                              \
  X(pos_bagging_fraction, kinds::Real)                                         \
  X(neg_bagging_fraction, kinds::Real)                                         \
  X(bagging_by_query, kinds::Flag)                                             \
  X(multi_strategy, kinds::Name<MultiStrategy>)                                \
  X(process_type, kinds::Name<FlatProcess>)                                    \
  X(refresh_leaf, kinds::Flag)                                                 \
  X(extra_trees, kinds::Flag)                                                  \
  X(extra_seed, kinds::Seed)                                                   \
  X(path_smooth, kinds::Real)                                                  \
  X(linear_tree, kinds::Flag)                                                  \
  X(linear_lambda, kinds::Real)                                                \
  X(use_quantized_grad, kinds::Flag)                                           \
  X(num_grad_quant_bins, kinds::Count)                                         \
  X(stochastic_rounding, kinds::Flag)                                          \
  X(quant_train_renew_leaf, kinds::Flag)                                       \
  X(rate_drop, kinds::Real)                                                    \
  X(skip_drop, kinds::Real)                                                    \
  X(one_drop, kinds::Flag)                                                     \
  X(toad_penalty_feature, kinds::Real)                                         \
  X(toad_penalty_threshold, kinds::Real)                                       \
  X(langevin, kinds::Flag)                                                     \
  X(diffusion_temperature, kinds::Real)                                        \
  X(model_shrink_rate, kinds::RealZeroNone)                                    \
  X(model_shrink_mode, kinds::Name<ModelShrinkMode>)                           \
  X(posterior_sampling, kinds::Flag)                                           \
  X(boulevard_dropout, kinds::Real)                                            \
  X(boulevard_truncation, kinds::RealZeroNone)                                 \
  X(ebm_interactions, kinds::Count)                                            \
  X(ebm_outer_bags, kinds::Count)                                              \
  X(ebm_bag_fraction, kinds::Real)                                             \
  X(ebm_boulevard, kinds::Flag)                                                \
  X(ebm_early_stopping_rounds, kinds::Count)                                   \
  X(ebm_early_stopping_tolerance, kinds::Real)

inline constexpr std::size_t kFlatKeyCount = 70;

#define KELVARA_FLAT_KEY_NAME(key, kind) #key,
inline constexpr std::array<std::string_view, kFlatKeyCount> kFlatKeys{KELVARA_FLAT_KEYS(KELVARA_FLAT_KEY_NAME)};
#undef KELVARA_FLAT_KEY_NAME

struct Alias {
  std::string_view given;
  std::string_view canonical;
};
inline constexpr std::array<Alias, 6> kAliases{{{"learning_rate", "eta"},
                                                {"min_split_loss", "gamma"},
                                                {"reg_lambda", "lambda"},
                                                {"reg_alpha", "alpha"},
                                                {"random_state", "seed"},
                                                {"n_jobs", "nthread"}}};

// Known to the vocabulary but never accepted by it; a caller that supports one
// handles it before `canonical_key`.
inline constexpr std::array<std::string_view, 5> kPinnedKeys{"updater", "feature_selector", "lambdarank_pair_method",
                                                             "max_cat_to_onehot", "max_cat_threshold"};

// One optional field per key, in table order; absent unless the key was given.
struct Flat {
#define KELVARA_FLAT_FIELD(key, kind) std::optional<kind::type> key;
  KELVARA_FLAT_KEYS(KELVARA_FLAT_FIELD)
#undef KELVARA_FLAT_FIELD

  // Whether the key's field is present; false for a text that is no key.
  bool is_set(std::string_view key) const;

  // Defaults, objective, metrics and cross-key rules, then the whole-record
  // validation: every configuration read from flat keys is valid.
  Result<TrainingParams> into_params() &&;
  // The same without the final validation, for callers that apply rules of
  // their own before it.
  Result<TrainingParams> assemble() &&;
};

// The canonical key of a given key: aliases resolved; `missing` and keys
// outside the vocabulary refused (the latter with the closest known name).
Result<std::string_view> canonical_key(std::string_view key);

// The closest of the 81 candidate names when close enough to suggest.
std::optional<std::string_view> unknown_key(std::string_view key);

}  // namespace kelvara::config::xgboost
