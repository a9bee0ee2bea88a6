// The request mapping read key by key, the custom loss and metric around the
// Python callbacks, and the run on a worker thread through `interruptible`.
#include "train.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/interruptible.hpp"
#include "binding/ref.hpp"
#include "booster.hpp"
#include "callbacks.hpp"
#include "codec.hpp"
#include "data.hpp"
#include "errors.hpp"
#include "params.hpp"
#include "training/api.hpp"
#include "training/validate.hpp"

namespace kelvara::python {
namespace {

using binding::Ref;

constexpr const char* kParam = "request";
constexpr std::array<std::string_view, 10> kRequestKeys = {
    "params",     "dtrain", "num_boost_round", "evals",         "early_stopping_rounds",
    "init_model", "obj",    "outputs",         "custom_metric", "on_round"};
constexpr std::array<std::string_view, 3> kMetricKeys = {"function", "name", "maximize"};

struct MetricRequest {
  Ref function;
  std::string name;
  bool maximize = false;
};

// The request's values, type-checked and held for the whole call.
struct Request {
  Ref params;
  Ref dtrain;
  unsigned long long num_boost_round = 0;
  std::vector<std::pair<Ref, std::string>> evals;  // (DMatrix, name)
  std::optional<unsigned long long> early_stopping_rounds;
  Ref init_model;
  Ref obj;
  std::optional<unsigned long long> outputs;
  std::optional<MetricRequest> custom_metric;
  Ref on_round;
};

// Every refusal while the request is read carries the note naming it.
bool refused() {
  binding::add_processing_note(kParam);
  return false;
}

// A misspelt optional key would read as absent and the run would go on
// without it (training every round for a misspelt `early_stopping_rounds`),
// so a key that is none of `known` is refused, keyed by the mapping's name.
bool known_keys_only(PyObject* mapping, std::span<const std::string_view> known, const char* name) {
  std::optional<std::string> unknown;
  if (!codec::unknown_key(mapping, known, kParam, unknown)) return false;
  if (!unknown) return true;
  raise(error::invalid_parameter(name, *unknown));
  return false;
}

// A required key `key`, shown as `path` when the mapping lacks it (a dict's
// KeyError then names the path); any other failed lookup raises its own
// exception.
bool lookup(PyObject* mapping, const char* key, std::string_view path, Ref& out) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return false;
  out = Ref::steal(PyObject_GetItem(mapping, name.get()));
  if (out) return true;
  if (path != key && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    Ref shown = Ref::steal(PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (shown) PyErr_SetObject(PyExc_KeyError, shown.get());
  }
  return refused();
}

bool read_u64(PyObject* request, const char* key, unsigned long long& out) {
  Ref value;
  if (!lookup(request, key, key, value)) return false;
  return binding::u64_value(value.get(), key, out) || refused();
}

// An optional key holding a callable (None counts as absent).
bool read_callable(PyObject* request, const char* key, Ref& out) {
  if (!codec::read_optional(request, key, kParam, out)) return false;
  if (!out || PyCallable_Check(out.get())) return true;
  binding::wrong_type(key, out.get(), "callable");
  return refused();
}

bool read_optional_u64(PyObject* request, const char* key, std::optional<unsigned long long>& out) {
  Ref value;
  if (!codec::read_optional(request, key, kParam, value)) return false;
  if (!value) return true;
  unsigned long long v = 0;
  if (!binding::u64_value(value.get(), key, v)) return refused();
  out = v;
  return true;
}

// Entry i of `evals`: a tuple of exactly two items, (DMatrix, name).
bool eval_pair(PyObject* item, std::size_t i, std::pair<Ref, std::string>& out) {
  constexpr std::string_view expected = "a `(DMatrix, name)` tuple";
  const std::string name = fmt::format("evals[{}]", i);
  if (!PyTuple_Check(item)) return binding::wrong_type(name, item, expected);
  if (PyTuple_GET_SIZE(item) != 2) return binding::wrong_length(name, item, expected);
  PyObject* data = PyTuple_GET_ITEM(item, 0);
  if (dmatrix_value(data, name + "[0]") == nullptr ||
      !binding::str_value(PyTuple_GET_ITEM(item, 1), name + "[1]", out.second)) {
    return false;
  }
  out.first = Ref::borrow(data);
  return true;
}

// Absent means no evaluation sets; a present None is refused like any other
// value that is not a sequence.
bool read_evals(PyObject* request, Request& out) {
  Ref value;
  if (!codec::read_optional(request, "evals", kParam, value, /*none_is_absent=*/false)) return false;
  if (!value) return true;
  Ref items = codec::sequence_items(value.get(), "evals", "a list of `(DMatrix, name)` tuples");
  if (!items) return refused();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    std::pair<Ref, std::string> pair;
    if (!eval_pair(PyTuple_GET_ITEM(items.get(), i), static_cast<std::size_t>(i), pair)) return refused();
    out.evals.push_back(std::move(pair));
  }
  return true;
}

bool read_metric(PyObject* request, Request& out) {
  constexpr const char* key = "custom_metric";
  Ref value;
  if (!codec::read_optional(request, key, kParam, value)) return false;
  if (!value) return true;
  if (!codec::is_mapping(value.get())) {
    binding::wrong_type(key, value.get(), "a mapping of `function`, `name` and `maximize`");
    return refused();
  }
  if (!known_keys_only(value.get(), kMetricKeys, key)) return false;
  MetricRequest metric;
  Ref name, maximize;
  if (!lookup(value.get(), "function", "custom_metric.function", metric.function) ||
      !lookup(value.get(), "name", "custom_metric.name", name)) {
    return false;
  }
  if (!PyCallable_Check(metric.function.get())) {
    binding::wrong_type("custom_metric.function", metric.function.get(), "callable");
    return refused();
  }
  if (!binding::str_value(name.get(), "custom_metric.name", metric.name)) return refused();
  if (!lookup(value.get(), "maximize", "custom_metric.maximize", maximize)) return false;
  if (!PyBool_Check(maximize.get())) {
    binding::wrong_type("custom_metric.maximize", maximize.get(), "a bool");
    return refused();
  }
  metric.maximize = maximize.get() == Py_True;
  out.custom_metric = std::move(metric);
  return true;
}

// A required key holding an instance that `check` (a field check such as
// params_value) accepts.
template <class Check>
bool read_object(PyObject* request, const char* key, Check check, Ref& out) {
  if (!lookup(request, key, key, out)) return false;
  return check(out.get(), key) != nullptr || refused();
}

// Keys in their fixed order; the first refusal ends the reading.
bool read_request(PyObject* request, Request& out) {
  if (!codec::takes_keys(request)) return binding::conversion_error(request, "a dict", kParam);
  if (!known_keys_only(request, kRequestKeys, kParam) || !read_object(request, "params", params_value, out.params) ||
      !read_object(request, "dtrain", dmatrix_value, out.dtrain) ||
      !read_u64(request, "num_boost_round", out.num_boost_round) || !read_evals(request, out) ||
      !read_optional_u64(request, "early_stopping_rounds", out.early_stopping_rounds)) {
    return false;
  }
  if (!codec::read_optional(request, "init_model", kParam, out.init_model)) return false;
  if (out.init_model && booster_value(out.init_model.get(), "init_model") == nullptr) return refused();
  return read_callable(request, "obj", out.obj) && read_optional_u64(request, "outputs", out.outputs) &&
         read_metric(request, out) && read_callable(request, "on_round", out.on_round);
}

PyObject* train(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"request"};
    binding::Args<1> a;
    if (!binding::parse_args("train", names, 1, args, nargs, kwnames, a)) return nullptr;
    Request request;
    if (!read_request(a[0], request)) return nullptr;
    if (request.early_stopping_rounds == 0ULL) {
      return raise(error::invalid_parameter("early_stopping_rounds", "must be greater than zero"));
    }
    // Without a custom objective the objective fixes the outputs; a count
    // given anyway would be ignored without a word.
    if (request.outputs && !request.obj) {
      return raise(error::invalid_parameter("outputs", "applies only with a custom objective (`obj`)"));
    }

    const data::DMatrix& dtrain = *to_dmatrix(request.dtrain.get(), kParam);
    std::vector<std::pair<const data::DMatrix*, std::string>> evals;
    for (auto& [matrix, name] : request.evals) evals.emplace_back(to_dmatrix(matrix.get(), kParam), std::move(name));
    const model::BoostedModel* init_model =
        request.init_model ? to_booster(request.init_model.get(), kParam)->get() : nullptr;

    auto control = std::make_shared<binding::RunControl>();
    // The Params object's configuration is lent as it is; a custom objective
    // replaces the objective of a copy, so the object never changes.
    const config::TrainingParams* params = &params_of(request.params.get());
    std::optional<config::TrainingParams> with_custom_loss;
    if (request.obj) {
      const std::uint64_t outputs = request.outputs.value_or(dtrain.n_targets());
      if (outputs == 0) return raise(refuse("outputs must be at least 1, got 0"));
      auto loss = objective::CustomLoss::make({
          .name = "custom",
          .default_metric = objective::DefaultMetric::plain("rmse"),
          .gradient_fn = callbacks::custom_objective(control, binding::share(request.obj.get()), outputs),
          .n_outputs = outputs,
          .base_margin = params->base_score ? static_cast<float>(*params->base_score) : 0.0f,
      });
      if (!loss) return raise(loss.error());
      with_custom_loss = *params;
      with_custom_loss->objective = objective::Objective::custom(std::shared_ptr<const objective::CustomLoss>(*loss));
      params = &*with_custom_loss;
      // The core names a custom objective's output count by the objective;
      // this caller sets it as `outputs`.
      Status held = training::check_output_cells(*params, dtrain, outputs, true);
      for (std::size_t i = 0; held && i < evals.size(); ++i) {
        held = training::check_output_cells(*params, *evals[i].first, outputs, false);
      }
      if (!held) return raise(std::move(held).error(), {{"objective", "outputs"}});
    }
    metric::MetricPtr custom_metric;
    if (request.custom_metric) {
      const MetricRequest& m = *request.custom_metric;
      custom_metric = std::make_unique<metric::CustomMetric>(
          m.name, callbacks::custom_metric(control, binding::share(m.function.get()), dtrain.n_targets()), m.maximize);
    }
    training::RoundHook hook = callbacks::round_hook(control, binding::share(request.on_round.get()));

    auto result = binding::interruptible(*control, [&]() -> Result<training::TrainResult> {
      training::Trainer trainer(*params, dtrain, request.num_boost_round);
      trainer.on_round(std::move(hook));
      for (const auto& [matrix, name] : evals) trainer.eval(*matrix, name);
      if (request.early_stopping_rounds) trainer.early_stopping_rounds(*request.early_stopping_rounds);
      if (init_model != nullptr) trainer.init_model(*init_model);
      if (custom_metric) trainer.custom_metric(std::move(custom_metric));
      return std::move(trainer).train();
    });
    if (!result) return nullptr;
    if (!*result) return raise(result->error());
    const std::optional<double> best_score = (*result)->best_score;
    Ref booster = Ref::steal(wrap_booster(std::move((*result)->model)));
    if (!booster) return nullptr;
    Ref score = best_score ? Ref::steal(PyFloat_FromDouble(*best_score)) : Ref::borrow(Py_None);
    if (!score) return nullptr;
    return PyTuple_Pack(2, booster.get(), score.get());
  });
}

PyMethodDef train_def = {
    "train", binding::fastcall(train), binding::kFastKeywords,
    "train(request)\n--\n\nTrains a model; returns it with the best score (with early stopping).\nThe evaluation "
    "history reaches Python through `on_round`."};

}  // namespace

PyObject* make_train_function(PyObject* module) { return binding::make_function(&train_def, module); }

}  // namespace kelvara::python
