// The flat record of every objective parameter that model files store beside
// the objective's name, with the defaults that fill what a file omits. Its
// fields, names and defaults are the stored rows of objective/param_list.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "error/error.hpp"
#include "model/objective/model_objective.hpp"
#include "objective/distributional/family.hpp"
#include "objective/enums.hpp"
#include "objective/param_list.hpp"
#include "objective/param_table.hpp"
#include "objective/params.hpp"

namespace kelvara::model {

#define KELVARA_STORED_PARAM_COUNT(field, type, fallback, scope, ...) KELVARA_OBJECTIVE_PARAM_STORED_##scope(+1)
inline constexpr std::size_t kStoredObjectiveParamCount = 0 KELVARA_OBJECTIVE_PARAMS(KELVARA_STORED_PARAM_COUNT);
#undef KELVARA_STORED_PARAM_COUNT

// The field names, in the order the files write them (JSON keys, and section
// names after "objective.").
#define KELVARA_STORED_PARAM_NAME(field, type, fallback, scope, ...) KELVARA_OBJECTIVE_PARAM_STORED_##scope(#field, )
inline constexpr std::array<std::string_view, kStoredObjectiveParamCount> kStoredObjectiveParamNames{
    KELVARA_OBJECTIVE_PARAMS(KELVARA_STORED_PARAM_NAME)};
#undef KELVARA_STORED_PARAM_NAME

// Fields in the order of kStoredObjectiveParamNames. `max_delta_step` is the
// step bound of training, kept beside the objective, never part of it;
// `distribution` is the family a "dist:*" name implies, none for every other
// objective.
struct StoredObjectiveParams {
#define KELVARA_STORED_PARAM_FIELD(field, type, fallback, scope, ...) \
  KELVARA_OBJECTIVE_PARAM_STORED_##scope(type field = fallback;)
  KELVARA_OBJECTIVE_PARAMS(KELVARA_STORED_PARAM_FIELD)
#undef KELVARA_STORED_PARAM_FIELD

  // The record to save for a model objective and the model's step bound.
  static StoredObjectiveParams of(const ModelObjective& objective, double max_delta_step);
  // What a file that names `name` and stores nothing else means.
  static StoredObjectiveParams defaults_for(std::string_view name);

  // The objective's parts these parameters give, with the model's class count.
  objective::ObjectiveParts to_parts(std::uint64_t num_class) const;

  friend bool operator==(const StoredObjectiveParams&, const StoredObjectiveParams&) = default;
};

// The record as a document may hold it: each field present or not (for
// `distribution`, the inner optional is a family or an explicit "no family").
struct PartialStoredObjectiveParams {
#define KELVARA_STORED_PARAM_PARTIAL(field, type, fallback, scope, ...) \
  KELVARA_OBJECTIVE_PARAM_STORED_##scope(std::optional<type> field;)
  KELVARA_OBJECTIVE_PARAMS(KELVARA_STORED_PARAM_PARTIAL)
#undef KELVARA_STORED_PARAM_PARTIAL

  // Present fields as given, absent ones from `StoredObjectiveParams::defaults_for(name)`.
  StoredObjectiveParams complete(std::string_view name) const;
};

// One stored parameter as the readers and writers walk it: its name, the
// XGBoost block that carries it ("" for none), the objectives that read it,
// and its place in the stored record, in the partial record and in the
// objective's parts (`part` is null for the parameters kept beside the
// objective, and an optional member for those an objective may leave unset).
template <class T, class Part>
struct StoredParamRow {
  using Value = T;
  std::string_view name;
  std::string_view xgboost_block;
  bool (*read_by)(objective::ObjectiveKind);
  T StoredObjectiveParams::* stored;
  std::optional<T> PartialStoredObjectiveParams::* partial;
  Part part;
};

#define KELVARA_STORED_PARAM_PART_Own(field) &objective::ObjectiveParts::field
#define KELVARA_STORED_PARAM_PART_OwnOrUnset(field) &objective::ObjectiveParts::field
#define KELVARA_STORED_PARAM_PART_Beside(field) nullptr
#define KELVARA_STORED_PARAM_ROW(field, type, fallback, scope, block, ...)                         \
  KELVARA_OBJECTIVE_PARAM_STORED_##scope(                                                          \
      StoredParamRow{#field, block, &objective::reads_param::field, &StoredObjectiveParams::field, \
                     &PartialStoredObjectiveParams::field, KELVARA_STORED_PARAM_PART_##scope(field)}, )
// The stored parameters in file order.
inline constexpr std::tuple kStoredObjectiveParamRows{KELVARA_OBJECTIVE_PARAMS(KELVARA_STORED_PARAM_ROW)};
#undef KELVARA_STORED_PARAM_ROW
#undef KELVARA_STORED_PARAM_PART_Own
#undef KELVARA_STORED_PARAM_PART_OwnOrUnset
#undef KELVARA_STORED_PARAM_PART_Beside

// Calls f(row) for every stored parameter in file order.
template <class F>
void for_each_stored_param(F&& f) {
  std::apply([&f](const auto&... row) { (f(row), ...); }, kStoredObjectiveParamRows);
}

// The same, stopping at the first row whose call fails; returns that failure.
template <class F>
Status try_each_stored_param(F&& f) {
  Status status;
  std::apply([&](const auto&... row) { (void)((status = f(row)) && ...); }, kStoredObjectiveParamRows);
  return status;
}

}  // namespace kelvara::model
