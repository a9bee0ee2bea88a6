// Reading flat keys: the per-key rewriting of convenient value forms, the
// decoding of a mapping into `Flat`, and the objective and metrics of a `Flat`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/xgboost/schema.hpp"
#include "error/error.hpp"
#include "metric/factory.hpp"
#include "objective/objective.hpp"

namespace kelvara::config::xgboost {

// Rewrites the value of a canonical key into the form the record reads (one
// metric name or level becomes a list; monotone entries given as -1/0/1 or as
// text become names; interaction constraints given as text are read as JSON).
// Any other key or value form comes back unchanged.
Result<nlohmann::json> normalize(std::string_view key, nlohmann::json value);

// Decodes a mapping of canonical keys into `Flat`; a value of the wrong kind is
// refused as an invalid parameter named `error_name`, with the decoder's text.
Result<Flat> flat_from(std::string_view error_name, nlohmann::json mapping);

// A flat key's value as the caller wrote it in the mapping of parameters
// (None, True, 2.0, "x", [1, "x"]), cut short when long: the refusals show
// values so.
std::string caller_text(const nlohmann::json& value);

// What a canonical key takes, as its refusals say it ("a number"); empty for
// any other key.
std::string_view expected_value(std::string_view key);

// Whether a (normalised) value is of a kind the canonical key reads: a
// number, an integer, a boolean, a string, a sequence of the kind its entries
// take; whether its value is in range is flat_from's to say. True for any
// other key.
bool takes(std::string_view key, const nlohmann::json& value);

struct ObjectiveAndMetrics {
  objective::Objective objective;
  std::vector<metric::EvalMetric> eval_metric;
};

// The objective from its name and parameters, the refusal of objective keys
// that nothing reads, and the metrics parsed from their names.
Result<ObjectiveAndMetrics> objective_and_metrics(const Flat& flat);

}  // namespace kelvara::config::xgboost
