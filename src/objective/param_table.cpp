#include "objective/param_table.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kelvara::objective {
namespace {

using Json = nlohmann::json;

// A parameter's flat value by its type. A non-finite f64 has no JSON number:
// it is written as null.
Json flat_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json flat_value(std::uint64_t v) { return Json(v); }
Json flat_value(const std::vector<double>& v) { return levels_json(v); }
template <class E>
  requires std::is_enum_v<E>
Json flat_value(E v) {
  return Json(std::string(name(v)));
}
// An unset value is not written.
template <class E>
std::optional<Json> flat_value(const std::optional<E>& v) {
  if (!v) return std::nullopt;
  return flat_value(*v);
}

}  // namespace

#define KELVARA_OBJECTIVE_FLAT_ROW(field, type, fallback, scope, block, kinds, metric, applies_to)                \
  KELVARA_OBJECTIVE_PARAM_IN_PARTS_##scope(                                                                       \
      ObjectiveParam{#field, applies_to, metric, [](const Objective& o) { return reads_param::field(o.kind()); }, \
                     [](const ObjectiveParts& p) -> std::optional<Json> { return flat_value(p.field); }}, )
const std::array<ObjectiveParam, kObjectivePartCount> OBJECTIVE_PARAMS{
    {KELVARA_OBJECTIVE_PARAMS(KELVARA_OBJECTIVE_FLAT_ROW)}};
#undef KELVARA_OBJECTIVE_FLAT_ROW

}  // namespace kelvara::objective
