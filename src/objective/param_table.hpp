// Which objectives read each objective-parameter key, and the value each key
// takes from an ObjectiveParts. The flat-key reader and the export walk it in order.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "objective/params.hpp"
#include "objective/spec.hpp"

namespace kelvara::objective {

struct ObjectiveParam {
  std::string_view key;
  // Names what reads the key, for the messages of the flat-key reader.
  std::string_view applies_to;
  bool (*applies)(const Objective&);
  // The key's JSON value; none when the field holds nothing to write.
  std::optional<nlohmann::json> (*value)(const ObjectiveParts&);
};

extern const std::array<ObjectiveParam, 11> OBJECTIVE_PARAMS;

}  // namespace kelvara::objective
