/*
 * Writes each of the three enumerations to JSON as a string holding its name, looked up in that
 * enumeration's kNames table.
 */
#include "objective/enums.hpp"

#include <nlohmann/json.hpp>

namespace kelvara::objective {

void to_json(nlohmann::json& out, AftDistribution value) { out = std::string(name(value)); }
void to_json(nlohmann::json& out, DistGradient value) { out = std::string(name(value)); }
void to_json(nlohmann::json& out, DistSplitDirection value) { out = std::string(name(value)); }

}  // namespace kelvara::objective
