// XGBoost learner documents: a gbtree ensemble with constant or vector
// leaves as XGBoost's JSON model layout, printed as JSON text or encoded as
// UBJSON, and read back from either form into a checked `BoostedModel`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/io/ubjson.hpp"
#include "model/io/xgboost/parse.hpp"
#include "model/model.hpp"

namespace kelvara::model::xgboost {

// The learner document of a model; refuses what the layout cannot hold
// (gblinear, linear leaves, Boulevard and EBM records, objectives XGBoost
// does not know, class counts without a multiclass objective).
Result<Json> model_to_value(const BoostedModel& model);

// The model a learner document describes, already structurally checked.
Result<BoostedModel> model_from_value(const Json& document);

// The document as JSON text (valid UTF-8, checked by the caller). A key that
// repeats inside an object keeps its first value, as in the UBJSON form.
Result<BoostedModel> import_xgboost_json(std::string_view text);

// The document as UBJSON bytes, with no-op markers allowed around the value.
Result<BoostedModel> import_xgboost_ubjson(std::span<const std::uint8_t> bytes);

// The model as the pretty-printed JSON document (two-space indent).
Result<std::vector<std::uint8_t>> export_xgboost_json(const BoostedModel& model);

// The model as the UBJSON document, tree columns as typed arrays.
Result<std::vector<std::uint8_t>> export_xgboost_ubjson(const BoostedModel& model);

// The element type of the typed array under `key` in `object`, as XGBoost
// writes its columns; nothing for an ordinary array.
std::optional<ubjson::ElementType> xgboost_typed_array(std::string_view key, const Json& object);

// The document's trees in model order (iteration, then output group, then
// the group's parallel trees in document order) and the trees per group
// and iteration.
struct IterationOrder {
  std::vector<std::size_t> order;
  std::size_t num_parallel_tree = 1;
};
Result<IterationOrder> iteration_tree_order(const Json& ensemble, std::size_t n_trees, std::size_t n_groups);

// Refuses the objectives kelvara has and XGBoost does not: distributional
// families and "rank:xendcg".
Status reject_extension_objective(std::string_view name);

}  // namespace kelvara::model::xgboost
