#include "config/params.hpp"

namespace kelvara::config {

// The variant order of BoosterKind is the order of the flat names.
std::string_view booster_name(const BoosterKind& booster) { return kFlatBoosterNames[booster.index()]; }

}  // namespace kelvara::config
