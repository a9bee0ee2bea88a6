// The flat-key rows of the objective parameters: the objective's own rows of
// param_list.hpp in its order, with the objectives that read each key and the
// value each key takes from an ObjectiveParts. The flat-key reader and the
// export walk them in order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "objective/objective.hpp"
#include "objective/param_list.hpp"
#include "objective/params.hpp"

namespace kelvara::objective {

template <ObjectiveKind... kinds>
constexpr bool kind_in(ObjectiveKind kind) {
  return ((kind == kinds) || ...);
}

// One function per row of the list: whether objectives of `kind` read the parameter.
namespace reads_param {
using K = ObjectiveKind;
#define KELVARA_OBJECTIVE_PARAM_READS(field, type, fallback, scope, block, kinds, ...) \
  constexpr bool field(ObjectiveKind kind) { return kind_in<KELVARA_OBJECTIVE_PARAM_UNPACK kinds>(kind); }
KELVARA_OBJECTIVE_PARAMS(KELVARA_OBJECTIVE_PARAM_READS)
#undef KELVARA_OBJECTIVE_PARAM_READS
}  // namespace reads_param

struct ObjectiveParam {
  std::string_view key;
  // Names what reads the key, for the messages of the flat-key reader.
  std::string_view applies_to;
  // The metric that reads the key whatever the objective; "" for none.
  std::string_view metric;
  bool (*applies)(const Objective&);
  // The key's JSON value; none when the field holds nothing to write.
  std::optional<nlohmann::json> (*value)(const ObjectiveParts&);
};

#define KELVARA_OBJECTIVE_PART_COUNT(field, type, fallback, scope, ...) KELVARA_OBJECTIVE_PARAM_IN_PARTS_##scope(+1)
inline constexpr std::size_t kObjectivePartCount = 0 KELVARA_OBJECTIVE_PARAMS(KELVARA_OBJECTIVE_PART_COUNT);
#undef KELVARA_OBJECTIVE_PART_COUNT

extern const std::array<ObjectiveParam, kObjectivePartCount> OBJECTIVE_PARAMS;

// One parameter of the objective's parts as the file writers walk it: its
// name, the XGBoost block that carries it ("" for none), the objectives that
// read it and its member of ObjectiveParts.
template <class Member>
struct PartRow {
  std::string_view name;
  std::string_view xgboost_block;
  bool (*read_by)(ObjectiveKind);
  Member part;
};

#define KELVARA_OBJECTIVE_PART_ROW(field, type, fallback, scope, block, ...) \
  KELVARA_OBJECTIVE_PARAM_IN_PARTS_##scope(PartRow{#field, block, &reads_param::field, &ObjectiveParts::field}, )
// The parameters of the objective's parts in the order of the list.
inline constexpr std::tuple kObjectivePartRows{KELVARA_OBJECTIVE_PARAMS(KELVARA_OBJECTIVE_PART_ROW)};
#undef KELVARA_OBJECTIVE_PART_ROW

// Calls f(row) for every parameter of the objective's parts in order.
template <class F>
void for_each_part_row(F&& f) {
  std::apply([&f](const auto&... row) { (f(row), ...); }, kObjectivePartRows);
}

}  // namespace kelvara::objective
