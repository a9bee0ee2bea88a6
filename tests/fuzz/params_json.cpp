// Training parameters from a JSON text, read as the Python `Params` class
// reads a mapping: every key resolved and its value normalised and decoded
// on its own, then the whole mapping decoded, assembled and validated.
// Validated parameters export to flat keys that read back.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/json_text.hpp"
#include "config/xgboost/parse.hpp"
#include "support/expect.hpp"

using namespace kelvara;
using nlohmann::json;

namespace {

Result<config::TrainingParams> configure(const json& mapping) {
  json accumulated = json::object();
  for (const auto& [key, value] : mapping.items()) {
    const std::string_view canonical = KV_TRY(config::xgboost::canonical_key(key));
    json normalized = KV_TRY(config::xgboost::normalize(canonical, value));
    json single = json::object();
    single[std::string(canonical)] = normalized;
    KV_CHECK(config::xgboost::flat_from(canonical, std::move(single)));
    if (accumulated.contains(canonical)) return fail(error::invalid_parameter(canonical, "is set twice"));
    accumulated[std::string(canonical)] = std::move(normalized);
  }
  auto flat = KV_TRY(config::xgboost::flat_from("params", std::move(accumulated)));
  config::TrainingParams params = KV_TRY(std::move(flat).assemble());
  KV_CHECK(params.validate());
  return params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = config::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!text || !text->is_object()) return 0;
  auto params = configure(*text);
  if (!params) {
    (void)params.error().display();
    return 0;
  }
  auto exported = params->to_xgboost();
  fuzz::expect(exported.has_value(), "validated parameters export");
  auto again = configure(*exported);
  fuzz::expect(again.has_value(), "exported parameters read back and validate");
  auto exported_again = again->to_xgboost();
  fuzz::expect(exported_again.has_value() && *exported_again == *exported, "export, read, export gives the same");
  return 0;
}
