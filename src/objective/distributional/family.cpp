#include "objective/distributional/family.hpp"

#include <nlohmann/json.hpp>

namespace kelvara::objective {

void to_json(nlohmann::json& out, DistFamily family) { out = std::string(name(family)); }

}  // namespace kelvara::objective
