// Writing training parameters back as flat XGBoost-style keys.
#pragma once

#include <nlohmann/json.hpp>

namespace kelvara::config::xgboost::emit {

// A JSON number holding the value; null when it is not finite.
nlohmann::json json(double value);

}  // namespace kelvara::config::xgboost::emit
