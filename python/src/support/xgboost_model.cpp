// The trees, objective and intercepts of an XGBoost JSON learner document as
// a native model, for the benchmarks that predict with one model in both
// libraries. Only plain gbtree documents are read; the full importer with its
// refusals belongs to the model formats.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "binding/fault.hpp"
#include "errors.hpp"
#include "model/io/xgboost/objective_block.hpp"
#include "model/io/xgboost/parse.hpp"
#include "model/io/xgboost/tree.hpp"
#include "model/model.hpp"
#include "support/helpers.hpp"

namespace kelvara::python::support {
namespace {

using model::xgboost::Json;

// Null when `object` is not a JSON object or has no `key`, so lookups can chain down the document
// without a type check at each level; the pointer refers into `object`.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

KelvaraError missing(std::string_view what) { return error::model_format(fmt::format("no `{}` in the document", what)); }

Result<model::BoostedModel> read_document(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, which the
  // next line turns into a model-format error.
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail(error::model_format("the document is not JSON"));
  const Json* learner = member(doc, "learner");
  if (learner == nullptr) return fail(missing("learner"));
  const Json* params = member(*learner, "learner_model_param");
  const Json* objective = member(*learner, "objective");
  const Json* booster = member(*learner, "gradient_booster");
  const Json* trees_model = booster ? member(*booster, "model") : nullptr;
  // Any of the three missing, including a `gradient_booster` with no `model`, gets this same
  // error.
  if (params == nullptr || objective == nullptr || trees_model == nullptr) return fail(missing("model parameters"));
  const Json* name = member(*objective, "name");
  if (name == nullptr || !name->is_string()) return fail(missing("objective name"));

  model::BoostedModel m;
  m.n_features = KV_TRY(model::xgboost::count_param(*params, "num_feature", 0));
  m.num_class = KV_TRY(model::xgboost::count_param(*params, "num_class", 0));
  m.n_targets = KV_TRY(model::xgboost::count_param(*params, "num_target", 1));
  // Multiclass models score one output per class, others one per target: num_class 3 with
  // num_target 1 gives 3 outputs, while num_class 0 or 1 with num_target 2 gives 2.
  m.n_outputs = m.num_class >= 2 ? m.num_class : m.n_targets;
  // The block is optional; without it num_parallel_tree keeps the value the BoostedModel starts
  // with.
  if (const Json* gbtree = member(*trees_model, "gbtree_model_param")) {
    m.num_parallel_tree = KV_TRY(model::xgboost::count_param(*gbtree, "num_parallel_tree", 1));
  }
  const std::string objective_name = name->get<std::string>();
  const model::StoredObjectiveParams stored =
      KV_TRY(model::xgboost::objective_params_from_json(objective_name, objective));
  m.objective = KV_TRY(model::ModelObjective::from_stored(objective_name, stored, m.num_class));
  // The loss is built before the intercepts because parse_base_score takes it.
  const auto loss = KV_TRY(model::xgboost::build_objective(m.objective, m.n_targets, m.max_delta_step));
  const Json* base = member(*params, "base_score");
  if (base == nullptr || !base->is_string()) return fail(missing("base_score"));
  std::string base_text = base->get<std::string>();
  // A bare scalar such as `0.5` is wrapped to `[0.5]`, and an empty string to `[]`, so
  // parse_base_score is always given the bracketed form.
  if (base_text.empty() || base_text.front() != '[') base_text = "[" + base_text + "]";  // before XGBoost 3
  m.base_score = KV_TRY(model::xgboost::parse_base_score(base_text, loss.get(), m.n_outputs));

  const Json* trees = member(*trees_model, "trees");
  if (trees == nullptr || !trees->is_array()) return fail(missing("trees"));
  std::vector<tree::RegTree> read;
  read.reserve(trees->size());
  // Each tree is read with the model's output count; the first tree that fails ends the read with
  // its error.
  for (const Json& t : *trees) read.push_back(KV_TRY(model::xgboost::tree_from_json(t, m.n_outputs)));
  m.set_trees(std::move(read));
  KV_CHECK(m.validate_structure());
  return m;
}

}  // namespace

// A non-str argument or unencodable text leaves PyUnicode_AsUTF8AndSize's exception set; a model
// that reads becomes native_bytes.
PyObject* xgboost_json_model(PyObject*, PyObject* text) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return nullptr;
    auto m = read_document(std::string_view(data, static_cast<std::size_t>(size)));
    if (!m) return raise(m.error());
    return native_bytes(*m);
  });
}

}  // namespace kelvara::python::support
