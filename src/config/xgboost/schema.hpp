// The flat XGBoost-style vocabulary of training parameters: the keys of the
// training key list in its order, the aliases, the record that holds one
// optional field per key and the record of the values they settle to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/enums.hpp"
#include "config/key_list.hpp"
#include "config/params.hpp"
#include "error/error.hpp"
#include "objective/enums.hpp"

namespace kelvara::config::xgboost {

#define KELVARA_FLAT_KEY_COUNT(...) +1
inline constexpr std::size_t kFlatKeyCount = 0 KELVARA_TRAINING_KEYS(KELVARA_FLAT_KEY_COUNT);
#undef KELVARA_FLAT_KEY_COUNT

#define KELVARA_FLAT_KEY_NAME(key, ...) #key,
inline constexpr std::array<std::string_view, kFlatKeyCount> kFlatKeys{KELVARA_TRAINING_KEYS(KELVARA_FLAT_KEY_NAME)};
#undef KELVARA_FLAT_KEY_NAME

// The switch each key needs, in table order.
#define KELVARA_FLAT_KEY_GROUP(key, kind, fallback, scope, group, ...) KeyGroup::group,
inline constexpr std::array<KeyGroup, kFlatKeyCount> kFlatKeyGroups{KELVARA_TRAINING_KEYS(KELVARA_FLAT_KEY_GROUP)};
#undef KELVARA_FLAT_KEY_GROUP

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

// Every key but the objective's at its given value or else its fallback.
struct Settled {
#define KELVARA_SETTLED_FIELD(key, kind, fallback, scope, ...) \
  KELVARA_TRAINING_KEY_SETTLED_##scope(kind::type key = fallback;)
  KELVARA_TRAINING_KEYS(KELVARA_SETTLED_FIELD)
#undef KELVARA_SETTLED_FIELD
};

// One optional field per key, in table order; absent unless the key was given.
struct Flat {
#define KELVARA_FLAT_FIELD(key, kind, ...) std::optional<kind::type> key;
  KELVARA_TRAINING_KEYS(KELVARA_FLAT_FIELD)
#undef KELVARA_FLAT_FIELD

  // The values of the keys given, the fallbacks of the others.
  Settled settled() const;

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

// The closest of the candidate names (the keys, the aliases, then the pinned
// keys) when close enough to suggest.
std::optional<std::string_view> unknown_key(std::string_view key);

}  // namespace kelvara::config::xgboost
