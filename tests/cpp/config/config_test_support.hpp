// Reading a mapping of flat keys the way the Python class drives the reader:
// each key resolved, normalised and decoded alone, then the whole mapping.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "config/params.hpp"
#include "config/xgboost/parse.hpp"
#include "config/xgboost/schema.hpp"

namespace kelvara::config::testing {

inline Result<TrainingParams> read_flat(const nlohmann::json& mapping) {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [key, value] : mapping.items()) {
    const std::string_view canonical = KV_TRY(xgboost::canonical_key(key));
    nlohmann::json normalized = KV_TRY(xgboost::normalize(canonical, value));
    KV_CHECK(xgboost::flat_from(canonical, nlohmann::json{{std::string(canonical), normalized}}));
    all[std::string(canonical)] = std::move(normalized);
  }
  auto flat = KV_TRY(xgboost::flat_from("params", std::move(all)));
  return std::move(flat).into_params();
}

inline Result<TrainingParams> read_flat(const char* json_text) { return read_flat(nlohmann::json::parse(json_text)); }

// The display text of the refusal, or "accepted".
template <class R>
std::string refusal(const R& result) {
  return result ? std::string("accepted") : result.error().display();
}

}  // namespace kelvara::config::testing
