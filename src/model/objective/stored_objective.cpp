#include "model/objective/stored_objective.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "objective/construct.hpp"

namespace kelvara::model {
namespace {

using objective::ObjectiveParts;

template <class Row>
constexpr bool kKeptBeside = std::is_null_pointer_v<decltype(Row::part)>;

// The stored form of a parameter record; the parameters kept beside the
// objective are the caller's. Files have no "unset": an unset value is stored
// as its default.
StoredObjectiveParams from_parts(const ObjectiveParts& parts) {
  StoredObjectiveParams out;
  for_each_stored_param([&](const auto& row) {
    if constexpr (!kKeptBeside<std::decay_t<decltype(row)>>) {
      const auto& given = parts.*row.part;
      auto& field = out.*row.stored;
      if constexpr (std::is_same_v<std::decay_t<decltype(given)>, std::decay_t<decltype(field)>>) {
        field = given;
      } else {
        field = given.value_or(field);
      }
    }
  });
  return out;
}

// The step bound training resolves for an unset max_delta_step; only the exact
// name "count:poisson" has one.
double default_max_delta_step(std::string_view name) {
  if (name != "count:poisson") return 0.0;
  const auto poisson = objective::Objective::from_payload(objective::ObjectiveKind::CountPoisson, std::monostate{});
  return objective::default_max_delta_step(*poisson);
}

}  // namespace

StoredObjectiveParams StoredObjectiveParams::of(const ModelObjective& objective, double max_delta_step) {
  const auto* built_in = objective.objective();
  auto out = built_in ? from_parts(built_in->parts()) : defaults_for(objective.name());
  out.distribution = objective::family_from_objective(objective.name());
  out.max_delta_step = max_delta_step;
  return out;
}

StoredObjectiveParams StoredObjectiveParams::defaults_for(std::string_view name) {
  auto out = from_parts(ObjectiveParts{});
  out.max_delta_step = default_max_delta_step(name);
  out.distribution = objective::family_from_objective(name);
  return out;
}

objective::ObjectiveParts StoredObjectiveParams::to_parts(std::uint64_t num_class) const {
  ObjectiveParts parts;
  parts.num_class = num_class;
  const StoredObjectiveParams fallback;
  for_each_stored_param([&](const auto& row) {
    if constexpr (!kKeptBeside<std::decay_t<decltype(row)>>) {
      auto& part = parts.*row.part;
      const auto& stored = this->*row.stored;
      if constexpr (std::is_same_v<std::decay_t<decltype(part)>, std::decay_t<decltype(stored)>>) {
        part = stored;
      } else if (stored != fallback.*row.stored) {
        // The stored default means "left unset" in memory.
        part = stored;
      }
    }
  });
  return parts;
}

StoredObjectiveParams PartialStoredObjectiveParams::complete(std::string_view name) const {
  auto out = StoredObjectiveParams::defaults_for(name);
  // A present key wins, also when `distribution` says "no family".
  for_each_stored_param([&](const auto& row) {
    if (const auto& given = this->*row.partial) out.*row.stored = *given;
  });
  return out;
}

}  // namespace kelvara::model
