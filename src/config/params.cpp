#include "config/params.hpp"

#include <type_traits>

namespace kelvara::config {

// Every key names a member of the record, and a plain key its own.
#define KELVARA_KEY_MEMBER_EXISTS(key, kind, fallback, scope, group, member, ...)          \
  static_assert(std::is_member_object_pointer_v<decltype(&TrainingParams::member)>, #key); \
  KELVARA_TRAINING_KEY_PLAIN_##scope(static_assert(&TrainingParams::member == &TrainingParams::key, #key);)
KELVARA_TRAINING_KEYS(KELVARA_KEY_MEMBER_EXISTS)
#undef KELVARA_KEY_MEMBER_EXISTS

// The variant order of BoosterKind is the order of the flat names.
std::string_view booster_name(const BoosterKind& booster) { return kFlatBoosterNames[booster.index()]; }

}  // namespace kelvara::config
