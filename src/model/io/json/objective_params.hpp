// The native JSON object "objective_params": every stored objective
// parameter under its name, in file order.
#pragma once

#include "error/error.hpp"
#include "model/io/json/pretty.hpp"
#include "model/io/json/reader.hpp"
#include "model/objective/stored_objective.hpp"

namespace kelvara::model::json {

// All twelve members: numbers, level lists, choices by name, and the family
// by its name or null.
void write_objective_params(PrettyWriter& w, const StoredObjectiveParams& params);

// An object whose members may come in any order or be absent (unknown ones
// are skipped, a repeated one is refused); `distribution` null is present and
// names no family.
Result<PartialStoredObjectiveParams> read_objective_params(Reader& r);

}  // namespace kelvara::model::json
