// The forest generator classes: a validated fit configuration built from a
// request mapping (or a preset's mapping), and the fitted generator with
// sampling, imputation and files.
#include "forest.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/function.hpp"
#include "diffusion/forest/file.hpp"
#include "diffusion/forest/model.hpp"
#include "diffusion/forest/params.hpp"
#include "error/quote.hpp"
#include "generator_class.hpp"
#include "params.hpp"

namespace kelvara::python {
namespace {

using binding::Ref;
using diffusion::forest::ColumnKind;
using diffusion::forest::ForestModel;
using diffusion::forest::ForestParams;
using binding::fastcall;
using request_fields::entry;
using request_fields::put;
// The calling-convention flags of the instance methods in the table below; the fit and decode rows
// come from GeneratorClass and add METH_STATIC to the same flags.
constexpr int kMethod = binding::kFastKeywords;

// The kinds a `column_kinds` entry may name; configure matches each requested name against
// column_kind_name of these, so a name must match one of them exactly (case included).
constexpr std::array<ColumnKind, 3> kKinds = {ColumnKind::Continuous, ColumnKind::Integer, ColumnKind::Categorical};

// --- reading the request ---

using request_fields::read_count;
using request_fields::refused;

// Every entry converted, before any check.
struct Request {
  std::string method;
  std::uint64_t n_t = 0;
  std::uint64_t duplicate_k = 0;
  // Empty when the request gives None; configure then leaves the params' own column_kinds as they
  // are.
  std::optional<std::vector<std::string>> column_kinds;
  // Points into the Params object that keep_alive holds; non-null once read_request has succeeded,
  // which is all configure relies on.
  const config::TrainingParams* training = nullptr;
  std::uint64_t num_boost_round = 0;
  std::uint64_t seed = 0;
  Ref keep_alive;  // the Params object `training` points into
};

// Accepts any sequence that sequence_items turns into a tuple, then requires each item to be a
// str, naming a bad one by its index (column_kinds[2], say). On failure `out` may hold the names
// read so far; the caller discards the whole Request.
bool read_kinds(PyObject* value, std::vector<std::string>& out) {
  Ref items = codec::sequence_items(value, "column_kinds", "None or a list of column kinds");
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    std::string name;
    if (!binding::str_value(PyTuple_GET_ITEM(items.get(), i), fmt::format("column_kinds[{}]", i), name)) return false;
    out.push_back(std::move(name));
  }
  return true;
}

// Reads the fields in kRequestKeys order and stops at the first failure, with the exception set. A
// missing key gets the "request" note from entry, and a bad value gets it from refused, so every
// field error names the request.
bool read_request(PyObject* request, Request& out) {
  if (!request_fields::read_text(request, "method", out.method) || !read_count(request, "n_t", out.n_t) ||
      !read_count(request, "duplicate_k", out.duplicate_k)) {
    return false;
  }
  Ref kinds = entry(request, "column_kinds");
  if (!kinds) return false;
  if (kinds.get() != Py_None) {
    // read_kinds adds no note of its own, so refused() adds it here; emplace makes column_kinds
    // present before it is filled.
    if (!read_kinds(kinds.get(), out.column_kinds.emplace())) return refused();
  }
  return request_fields::read_training(request, "training", out.training, out.keep_alive) &&
         read_count(request, "num_boost_round", out.num_boost_round) && read_count(request, "seed", out.seed);
}

// Steps after reading: the method, the counts, the kinds, the copy (the whole check follows).
std::optional<ForestParams> configure(const Request& r) {
  // Built only when method_is_json meets a bare word, so the two presets are constructed just to
  // show their methods' JSON in that refusal.
  const auto forms = [] {
    return std::vector<MethodForm>{{"flow", diffusion::forest::to_json(ForestParams::forest_flow().method)},
                                   {"diffusion", diffusion::forest::to_json(ForestParams::forest_diffusion().method)}};
  };
  // method_is_json has already raised its refusal when it returns false.
  if (!method_is_json(r.method, forms)) return std::nullopt;
  auto method = diffusion::forest::parse_method(r.method);
  if (!method) {
    // The parser's error text is folded into a plain refusal, so it is raised under the package's
    // base class and not under the parser error's own class.
    raise(refuse(fmt::format("invalid forest method {}: {}", r.method, method.error().display())));
    return std::nullopt;
  }
  ForestParams p;
  p.method = *method;
  // NoiseLevels does its own range check on n_t; its error is raised as the core gives it, through
  // map_err.
  auto levels = diffusion::forest::NoiseLevels::try_from(r.n_t);
  if (!levels) {
    raise(levels.error());
    return std::nullopt;
  }
  p.n_t = *levels;
  // A zero duplicate_k is refused as "duplicate_k must be at least 1, got 0"; any other count
  // passes.
  if (!positive("duplicate_k", r.duplicate_k)) return std::nullopt;
  p.duplicate_k = r.duplicate_k;
  if (r.column_kinds) {
    std::vector<ColumnKind> kinds;
    for (const std::string& name : *r.column_kinds) {
      // A linear search over the three kinds; a name matching none, such as "Continuous", is
      // refused, quoted, with the three accepted spellings.
      const auto* kind = std::ranges::find_if(kKinds, [&](ColumnKind k) { return column_kind_name(k) == name; });
      if (kind == kKinds.end()) {
        raise(refuse(fmt::format("invalid column kind {}; expected \"continuous\", \"integer\" or \"categorical\"",
                                 error::quoted(name))));
        return std::nullopt;
      }
      kinds.push_back(*kind);
    }
    p.column_kinds = std::move(kinds);
  }
  // A copy, so the params no longer depend on keep_alive once the Request is gone.
  p.training = *r.training;
  if (!positive("num_boost_round", r.num_boost_round)) return std::nullopt;
  p.num_boost_round = r.num_boost_round;
  // The seed is taken as given, 0 included.
  p.seed = r.seed;
  // Each field is checked on its own so far; params_new then calls validate() on the whole
  // configuration.
  return p;
}

// --- the classes ---

struct ForestKind {
  using Params = ForestParams;
  using File = diffusion::forest::ForestFile;
  using Request = python::Request;
  // Used to build the qualified type names, such as "kelvara._kelvara.ForestParams", and the
  // construction hint.
  static constexpr char kParamsName[] = "ForestParams";
  static constexpr char kModelName[] = "ForestModel";
  // The keys the constructor reads, in the order it reads them.
  static constexpr std::array<std::string_view, 7> kRequestKeys = {
      "method", "n_t", "duplicate_k", "column_kinds", "training", "num_boost_round", "seed"};
  static constexpr const char* kPresetDoc =
      "preset(name)\n--\n\nThe preset `name` (\"forest_flow\" or \"forest_diffusion\") as the `dict` the\nconstructor "
      "takes, the training configuration as its XGBoost `dict` instead of\n`Params`.";
  static constexpr const char* kModelDoc = "A fitted ForestFlow / ForestDiffusion model.";
  static PyMethodDef model_methods[];
  static PyGetSetDef model_properties[];

  // Called by GeneratorClass::fit inside stoppable, so `stop` lets a long fit be interrupted.
  static Result<ForestModel> fit(const ForestParams& params, const data::DMatrix& data, const pool::StopCheck& stop) {
    return ForestModel::fit(params, data, stop);
  }
  static PyObject* preset(std::string_view name);
};
using Classes = GeneratorClass<ForestKind>;

// --- presets ---

PyObject* str_of(std::string_view text) {
  // Uses the view's length, so the text needs no terminating zero; null with an exception set on
  // failure.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// None for unset kinds, else a new list of kind names. PyList_SET_ITEM takes the new str's
// reference; if one str fails, the Ref frees the partly filled list, whose unset slots are still
// null.
PyObject* kinds_list(const std::optional<std::vector<ColumnKind>>& kinds) {
  if (!kinds) return Py_NewRef(Py_None);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(kinds->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < kinds->size(); ++i) {
    PyObject* name = str_of(column_kind_name((*kinds)[i]));
    if (name == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  return list.release();
}

// Holds the constructor's keys, except that training is the flat XGBoost dict from training_dict
// and not a Params object. put consumes each new value, null included, and the || chain stops at
// the first failure, so later values are never built and the Ref frees the dict.
PyObject* preset_dict(const ForestParams& p) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (!put(d.get(), "method", str_of(diffusion::forest::to_json(p.method))) ||
      !put(d.get(), "n_t", PyLong_FromUnsignedLongLong(p.n_t.count())) ||
      !put(d.get(), "duplicate_k", PyLong_FromUnsignedLongLong(p.duplicate_k)) ||
      !put(d.get(), "column_kinds", kinds_list(p.column_kinds)) ||
      !put(d.get(), "training", training_dict(p.training)) ||
      !put(d.get(), "num_boost_round", PyLong_FromUnsignedLongLong(p.num_boost_round)) ||
      !put(d.get(), "seed", PyLong_FromUnsignedLongLong(p.seed))) {
    return nullptr;
  }
  return d.release();
}

// Only the two exact names are known; any other raises the builtin ValueError, not one of the
// package's classes.
PyObject* ForestKind::preset(std::string_view name) {
  if (name == "forest_flow") return preset_dict(ForestParams::forest_flow());
  if (name == "forest_diffusion") return preset_dict(ForestParams::forest_diffusion());
  return raise(builtin_error(
      PyExc_ValueError,
      fmt::format("unknown forest preset {}; expected \"forest_flow\" or \"forest_diffusion\"", error::quoted(name))));
}

// --- the model ---

const ForestModel& model_of(PyObject* self) { return Classes::model_of(self); }

// (rows, labels): an (n, n_columns) array and an (n,) array or None.
PyObject* synthetic_arrays(diffusion::forest::Synthetic synthetic) {
  // The flat rows hold n × n_columns values in row order: 12 values over 3 columns give n = 4 and
  // a (4, 3) array.
  const auto cols = static_cast<npy_intp>(synthetic.n_columns);
  const auto n = static_cast<npy_intp>(synthetic.rows.size() / synthetic.n_columns);
  Ref rows = Ref::steal(codec::to_numpy(std::move(synthetic.rows), {n, cols}));
  if (!rows) return nullptr;
  // Labels exist only for a class-conditional model; otherwise the second element is None.
  Ref labels = synthetic.labels ? Ref::steal(codec::to_numpy(std::move(*synthetic.labels), {n}))
                                : Ref::steal(Py_NewRef(Py_None));
  if (!labels) return nullptr;
  // PyTuple_Pack takes its own references; the two Refs drop theirs on return.
  return PyTuple_Pack(2, rows.get(), labels.get());
}

// Both arguments are required and must fit in 64 bits. stoppable runs the sampling with a stop
// check: an empty outer result means the call was stopped with an exception already set, while the
// inner result carries the core's success or error.
PyObject* sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"n_rows", "seed"};
    binding::Args<2> a;
    if (!binding::parse_args("sample", names, 2, args, nargs, kwnames, a)) return nullptr;
    unsigned long long n_rows = 0, seed = 0;
    if (!binding::to_u64(a[0], "n_rows", n_rows) || !binding::to_u64(a[1], "seed", seed)) return nullptr;
    const ForestModel& model = model_of(self);
    auto synthetic = stoppable([&](const pool::StopCheck& stop) { return model.sample(n_rows, seed, stop); });
    if (!synthetic) return nullptr;
    if (!*synthetic) return raise(synthetic->error());
    return synthetic_arrays(std::move(**synthetic));
  });
}

PyObject* sample_for_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"labels", "seed"};
    binding::Args<2> a;
    if (!binding::parse_args("sample_for_labels", names, 2, args, nargs, kwnames, a)) return nullptr;
    PyArrayObject* array = nullptr;
    // The labels must form a float vector; as_array raises naming "labels" otherwise.
    if (!codec::as_array(a[0], codec::ArrayKind::FloatVector, "labels", array)) return nullptr;
    unsigned long long seed = 0;
    if (!binding::to_u64(a[1], "seed", seed)) return nullptr;
    // Labels read as float32 in row order; an empty result means the conversion raised.
    const auto labels = codec::row_major_f32(array, "labels");
    if (!labels) return nullptr;
    const ForestModel& model = model_of(self);
    // The call holds the array while its values are read detached.
    auto synthetic =
        stoppable([&](const pool::StopCheck& stop) { return model.sample_for_labels(*labels, seed, stop); });
    if (!synthetic) return nullptr;
    if (!*synthetic) return raise(synthetic->error());
    return synthetic_arrays(std::move(**synthetic));
  });
}

// A tuple (resample, jump).
bool repaint_value(PyObject* value, diffusion::forest::Repaint& out) {
  // Only a real tuple of exactly two items is accepted, a list or a triple is refused, and each
  // item's error names its place, such as repaint.jump.
  constexpr std::string_view expected = "None or a tuple `(resample, jump)`";
  if (!PyTuple_Check(value)) return binding::wrong_type("repaint", value, expected);
  if (PyTuple_GET_SIZE(value) != 2) return binding::wrong_length("repaint", value, expected);
  return binding::u64_value(PyTuple_GET_ITEM(value, 0), "repaint.resample", out.resample) &&
         binding::float_value(PyTuple_GET_ITEM(value, 1), "repaint.jump", out.jump);
}

// None, or a tuple (resample, jump).
bool to_repaint(PyObject* value, std::optional<diffusion::forest::Repaint>& out) {
  if (value == Py_None) return true;
  diffusion::forest::Repaint r;
  // The comma operator adds the "repaint" note and then yields false; `out` stays unset when
  // conversion fails.
  if (!repaint_value(value, r)) return binding::add_processing_note("repaint"), false;
  out = r;
  return true;
}

PyObject* impute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 4> names = {"data", "n_imputations", "repaint", "seed"};
    binding::Args<4> a;
    if (!binding::parse_args("impute", names, 4, args, nargs, kwnames, a)) return nullptr;
    const data::DMatrix* data = to_dmatrix(a[0], "data");
    if (data == nullptr) return nullptr;
    unsigned long long n_imputations = 0, seed = 0;
    if (!binding::to_u64(a[1], "n_imputations", n_imputations)) return nullptr;
    diffusion::forest::ImputeOptions options;
    if (!to_repaint(a[2], options.repaint) || !binding::to_u64(a[3], "seed", seed)) return nullptr;
    // A resample count of 0 is refused; jump has no check here, and neither has n_imputations.
    if (options.repaint && !positive("repaint.resample", options.repaint->resample)) return nullptr;
    options.seed = seed;
    const ForestModel& model = model_of(self);
    auto done =
        stoppable([&](const pool::StopCheck& stop) { return model.impute(*data, n_imputations, options, stop); });
    if (!done) return nullptr;
    auto& imputed = *done;
    if (!imputed) return raise(imputed.error());
    // Axes in the order (n_imputations, rows, columns): 5 imputations of a 100-row, 4-column table
    // give (5, 100, 4).
    const auto shape = {static_cast<npy_intp>(imputed->n_imputations), static_cast<npy_intp>(imputed->rows),
                        static_cast<npy_intp>(imputed->columns)};
    return codec::to_numpy(std::move(imputed->values), shape);
  });
}

// Each getter runs inside Classes::property, which guards the call and hands the lambda the boxed
// model.
PyObject* method_property(PyObject* self, void*) {
  return Classes::property(self, [](const ForestModel& m) { return str_of(diffusion::forest::to_json(m.method)); });
}
PyObject* n_t_property(PyObject* self, void*) {
  return Classes::property(self, [](const ForestModel& m) { return PyLong_FromUnsignedLongLong(m.n_t.count()); });
}
PyObject* n_columns_property(PyObject* self, void*) {
  return Classes::property(self, [](const ForestModel& m) { return PyLong_FromSize_t(m.columns.size()); });
}
PyObject* classes_property(PyObject* self, void*) {
  return Classes::property(self, [](const ForestModel& m) {
    // The classes are copied into a fresh vector because to_numpy takes its values by move.
    return codec::to_numpy(std::vector<double>(m.classes), {static_cast<npy_intp>(m.classes.size())});
  });
}

// fit and decode are static rows shared through GeneratorClass; sample, sample_for_labels, impute
// and encode are instance methods. The all-null row ends the table.
PyMethodDef ForestKind::model_methods[] = {
    Classes::fit_row(
        "fit(params, data)\n--\n\nFits a model of the rows of `data`, per class of its labels if it has any."),
    {"sample", fastcall(sample), kMethod,
     "sample($self, n_rows, seed)\n--\n\n`n_rows` synthetic rows, with labels drawn from the training proportions\nfor "
     "a class-conditional model."},
    {"sample_for_labels", fastcall(sample_for_labels), kMethod,
     "sample_for_labels($self, labels, seed)\n--\n\nOne synthetic row per label, from that class's model."},
    {"impute", fastcall(impute), kMethod,
     "impute($self, data, n_imputations, repaint, seed)\n--\n\nThe missing entries of `data` imputed `n_imputations` "
     "times, shape\n(n_imputations, rows, columns); `repaint` is (resample, jump)."},
    Classes::decode_row(),
    Classes::encode_row(),
    {nullptr, nullptr, 0, nullptr},
};

// Every property is read-only (no setter); n_t and n_columns carry no doc text. The all-null row
// ends the table.
PyGetSetDef ForestKind::model_properties[] = {
    {"method", method_property, nullptr, const_cast<char*>("The model's method as the JSON text `ForestParams` takes."),
     nullptr},
    {"n_t", n_t_property, nullptr, nullptr, nullptr},
    {"n_columns", n_columns_property, nullptr, nullptr, nullptr},
    {"classes", classes_property, nullptr,
     const_cast<char*>("The sorted class labels (empty for an unconditional model)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The first call creates the type through its cell; each call returns a new reference to that one
// type object.
PyObject* make_forest_params_class(PyObject*) { return Classes::params_cell().new_ref(); }
PyObject* make_forest_model_class(PyObject*) { return Classes::model_cell().new_ref(); }

}  // namespace kelvara::python
