/*
 * Writes and reads the objective_params object from one table of stored parameters, whose rows
 * each pair a name with member pointers into StoredObjectiveParams and
 * PartialStoredObjectiveParams. Reading maps the member index that the Reader reports to the row
 * at that position, then picks a read_value overload by the type of the partial field.
 */
#include "model/io/json/objective_params.hpp"

#include <type_traits>

namespace kelvara::model::json {
namespace {

Status read_value(Reader& r, std::optional<double>& out) {
  out = KV_TRY(r.f64());
  return {};
}
Status read_value(Reader& r, std::optional<std::uint64_t>& out) {
  out = KV_TRY(r.u64());
  return {};
}
Status read_value(Reader& r, std::optional<std::vector<double>>& out) {
  out = KV_TRY(r.list<double>([&r] { return r.f64(); }));
  return {};
}
template <class E>
  requires std::is_enum_v<E>
Status read_value(Reader& r, std::optional<E>& out) {
  out = static_cast<E>(KV_TRY(r.choice(objective::kNames<E>)));
  return {};
}
// Keeps null apart from absence: null sets the outer optional to an empty inner one, while an
// absent member leaves the outer one unset.
Status read_value(Reader& r, std::optional<std::optional<objective::DistFamily>>& out) {
  if (KV_TRY(r.null())) {
    out.emplace(std::nullopt);
  } else {
    out.emplace(static_cast<objective::DistFamily>(KV_TRY(r.choice(objective::kNames<objective::DistFamily>))));
  }
  return {};
}

constexpr Shape kShape{"PartialStoredObjectiveParams", kStoredObjectiveParamNames, 0, kObjectOnly};

}  // namespace

void write_objective_params(PrettyWriter& w, const StoredObjectiveParams& params) {
  w.begin_object();
  for_each_stored_param([&](const auto& row) { w.member(row.name, params.*row.stored); });
  w.end_object();
}

Result<PartialStoredObjectiveParams> read_objective_params(Reader& r) {
  PartialStoredObjectiveParams out;
  KV_CHECK(r.record(kShape, [&](std::size_t member) {
    std::size_t i = 0;
    return try_each_stored_param([&](const auto& row) -> Status {
      if (i++ != member) return {};
      return read_value(r, out.*row.partial);
    });
  }));
  return out;
}

}  // namespace kelvara::model::json
