/*
 * Resolves a given parameter key to its canonical name. Aliases are tried first, then the refusal
 * of `missing`, then the flat key list; anything else is refused as unknown, with a suggestion
 * drawn from the keys, aliases and pinned keys together. The same training key table also drives
 * the presence test and the settling of values.
 */
#include "config/xgboost/schema.hpp"

#include "error/alloc.hpp"
#include "error/suggest.hpp"
#include "objective/enum_names.hpp"

namespace kelvara::config::xgboost {
namespace {

// The candidates: the keys, the aliases, then the pinned keys.
constexpr auto kCandidates = [] {
  // Sized to the three lists exactly, so every slot is filled and `n` ends at the array's size.
  std::array<std::string_view, kFlatKeyCount + kAliases.size() + kPinnedKeys.size()> out{};
  std::size_t n = 0;
  for (auto key : kFlatKeys) out[n++] = key;
  for (auto alias : kAliases) out[n++] = alias.given;
  for (auto key : kPinnedKeys) out[n++] = key;
  return out;
}();

}  // namespace

std::optional<std::string_view> unknown_key(std::string_view key) { return error::closest_name(key, kCandidates); }

Result<std::string_view> canonical_key(std::string_view key) try {
  for (const Alias& alias : kAliases) {
    // Aliases come before the key list, so "learning_rate" yields "eta".
    if (alias.given == key) return alias.canonical;
  }
  if (key == "missing") {
    return fail(error::invalid_parameter(
        "missing", "belongs to the data, not the training parameters: set it when constructing the DMatrix"));
  }
  // Returns the table's own view rather than `key`, so the result does not depend on the caller's
  // storage.
  if (auto index = objective::find_name(kFlatKeys, key)) return kFlatKeys[*index];
  return fail(error::UnknownName{"parameter", std::string(key), unknown_key(key)});
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

bool Flat::is_set(std::string_view key) const {
#define KELVARA_FLAT_IS_SET(name, ...) \
  if (key == #name) return name.has_value();
  KELVARA_TRAINING_KEYS(KELVARA_FLAT_IS_SET)
#undef KELVARA_FLAT_IS_SET
  return false;
}

Settled Flat::settled() const {
  Settled out;
// Only keys whose scope macro keeps the statement are copied; every other field keeps the fallback
// `Settled` starts with.
#define KELVARA_FLAT_SETTLE(key, kind, fallback, scope, ...) \
  KELVARA_TRAINING_KEY_SETTLED_##scope(if (key) out.key = *key;)
  KELVARA_TRAINING_KEYS(KELVARA_FLAT_SETTLE)
#undef KELVARA_FLAT_SETTLE
  return out;
}

}  // namespace kelvara::config::xgboost
