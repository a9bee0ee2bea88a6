// `_kelvara.Booster`: the class, loading and saving by format name, and the
// read-only properties computed from the model on every access.
#include "booster.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "binding/args.hpp"
#include "binding/detach.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/list.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "booster_predict.hpp"
#include "codec.hpp"
#include "errors.hpp"
#include "model/io/codec.hpp"

namespace kelvara::python {
namespace {

using binding::list_of;
using binding::Ref;
using booster::Box;
using booster::model_of;
using model::BoostedModel;
using model::ModelFormat;

// Raised by load under "auto" when detect_format recognizes none of the formats; it points the
// user to naming a format.
constexpr const char* kUnrecognized =
    "unrecognized model format: the bytes match none of kelvara's binary and JSON formats, XGBoost's JSON and "
    "UBJSON, and LightGBM's text format; pass an explicit format to decode them as one";

// --- loading and saving ---

// How a hint names the model a format holds.
std::string_view described(ModelFormat format) {
  // Gives the phrase used in the misread hint: Lightgbm yields "a LightGBM text", producing "look
  // like a LightGBM text model".
  switch (format) {
    case ModelFormat::Binary: return "a kelvara binary";
    case ModelFormat::Json: return "a kelvara JSON";
    case ModelFormat::XgboostJson: return "an XGBoost JSON";
    case ModelFormat::XgboostUbjson: return "an XGBoost UBJSON";
    case ModelFormat::Lightgbm: return "a LightGBM text";
  }
  // Reached only for a value that matches none of the cases above.
  return "another";
}

// A named format that does not read the bytes, when they begin like another
// format's: the refusal says which (XGBoost's JSON loaded as "json", say).
PyObject* raise_misread(const KelvaraError& error, ModelFormat given, std::span<const std::uint8_t> bytes) {
  // map_err turns the native error into a pending error whose message can still be extended before
  // it is raised.
  PendingError pending = map_err(error);
  const std::optional<ModelFormat> detected = model::detect_format(bytes);
  // The hint is added only for the package's ModelFormatError and only when detection names a
  // format other than the one given. Under "auto" the detected format is the given one, so no hint
  // appears.
  if (pending.package && pending.cls == PackageClass::ModelFormatError && detected && *detected != given) {
    pending.message += fmt::format("; the bytes look like {} model: load them as \"{}\"", described(*detected),
                                   model::name_of(*detected));
  }
  // raise sets the exception and returns null, which load returns as it is.
  return raise(pending);
}

// Static method, so the first argument is unused. The whole body runs inside guarded, so a C++
// exception becomes the internal fault instead of crossing into the interpreter.
PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"data", "format"};
    binding::Args<2> a;
    if (!binding::parse_args("load", names, 2, args, nargs, kwnames, a)) return nullptr;
    // PyBytes_Check accepts bytes and its subclasses only; a bytearray or memoryview is refused
    // with a conversion error naming `data`.
    if (!PyBytes_Check(a[0])) return binding::conversion_error(a[0], "bytes", "data"), nullptr;
    std::string_view name;
    if (!binding::to_string(a[1], "format", name)) return nullptr;
    // The span borrows the bytes object's buffer without copying it. The buffer stays valid
    // because a[0] is held for the whole call.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                                              static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
    std::optional<ModelFormat> format;
    // "auto" sniffs the format. Any other name must be one the codec knows; named() has already
    // set the error when it is not.
    if (name == "auto") {
      format = model::detect_format(bytes);
      if (!format) {
        PendingError unrecognized;
        unrecognized.cls = PackageClass::ModelFormatError;
        unrecognized.message = kUnrecognized;
        return raise(unrecognized);
      }
    } else {
      format = codec::Format<ModelFormat>::named(name);
      if (!format) return nullptr;
    }
    // The bytes object is immutable and held by the call while it is read detached.
    Result<ModelHandle> decoded = binding::detached([&]() -> Result<ModelHandle> {
      // KV_TRY returns the decode error early from the lambda. On success the model is moved into
      // a shared immutable handle that boosters can share.
      return std::make_shared<const BoostedModel>(KV_TRY(model::decode(bytes, *format)));
    });
    // *format is either the named format or the detected one, and raise_misread compares it
    // against a fresh detection.
    if (!decoded) return raise_misread(decoded.error(), *format, bytes);
    // wrap_booster takes over the handle and returns null when the Booster type cannot be created.
    return wrap_booster(std::move(*decoded));
  });
}

// Encodes the shared model in the named format and returns the result as a new bytes object. The
// body runs inside guarded.
PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"format"};
    binding::Args<1> a;
    if (!binding::parse_args("save", names, 1, args, nargs, kwnames, a)) return nullptr;
    std::string_view name;
    if (!binding::to_string(a[0], "format", name)) return nullptr;
    const std::optional<ModelFormat> format = codec::Format<ModelFormat>::named(name);
    if (!format) return nullptr;
    // The reference borrows from self's boxed handle; self is held by the caller for the whole
    // call.
    const BoostedModel& model = model_of(self);
    // Encoding runs detached so other Python threads can proceed meanwhile; it reads only the
    // const native model.
    auto encoded = binding::detached([&] { return model::encode(model, *format); });
    if (!encoded) return raise(encoded.error());
    // PyBytes_FromStringAndSize copies the encoded buffer, which is freed when `encoded` goes out
    // of scope.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded->data()),
                                     static_cast<Py_ssize_t>(encoded->size()));
  });
}

// --- properties ---

template <class Fn>
PyObject* property(PyObject* self, Fn&& fn) {
  // Wraps a getter in guarded, so a C++ exception in a model accessor becomes the internal fault
  // and the getter returns null.
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* { return fn(model_of(self)); });
}

// Converts a native count to a Python int; it is null only when the int cannot be allocated.
PyObject* size(std::size_t n) { return PyLong_FromSize_t(n); }

// Sets `key` of `dict` to `value` (a new reference, consumed); false on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // Owning `value` first releases it whether or not the set succeeds. A null value from a failed
  // constructor short-circuits with its exception already set.
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* float_list(const std::vector<float>& values) {
  // Widens each float to double; list_of returns null as soon as one element fails.
  return list_of(values, [](float v) { return PyFloat_FromDouble(static_cast<double>(v)); });
}

PyObject* boulevard_dict(const model::BoulevardInfo& b) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The chain stops at the first failing put, and `d` then frees the partial dict. A missing
  // truncation is stored as None, not left out.
  if (!put(d.get(), "dropout", PyFloat_FromDouble(b.dropout)) ||
      !put(d.get(), "learning_rate", PyFloat_FromDouble(b.learning_rate)) ||
      !put(d.get(), "subsample", PyFloat_FromDouble(b.subsample)) ||
      !put(d.get(), "reg_lambda", PyFloat_FromDouble(b.reg_lambda)) ||
      !put(d.get(), "truncation", b.truncation ? PyFloat_FromDouble(*b.truncation) : Py_NewRef(Py_None)) ||
      !put(d.get(), "seed", PyLong_FromUnsignedLongLong(b.seed)) ||
      !put(d.get(), "intercept_from_labels", PyBool_FromLong(b.intercept_from_labels))) {
    return nullptr;
  }
  return d.release();
}

PyObject* ebm_boulevard_dict(const std::optional<model::EbmBoulevard>& b) {
  // A model without an EBM Boulevard record reports None rather than an empty dict.
  if (!b) return Py_NewRef(Py_None);
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "learning_rate", PyFloat_FromDouble(b->learning_rate)) ||
      !put(d.get(), "subsample", PyFloat_FromDouble(b->subsample)) ||
      !put(d.get(), "reg_lambda", PyFloat_FromDouble(b->reg_lambda))) {
    return nullptr;
  }
  return d.release();
}

PyObject* ebm_dict(const model::EbmInfo& e) {
  // Indices become Python ints. `terms` becomes a list of lists, one inner list per term; a failed
  // inner list makes put fail.
  auto index = [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); };
  Ref d = Ref::steal(PyDict_New());
  if (!d ||
      !put(d.get(), "terms",
           list_of(e.terms, [&](const std::vector<std::uint32_t>& term) { return list_of(term, index); })) ||
      !put(d.get(), "tree_terms", list_of(e.tree_terms, index)) ||
      !put(d.get(), "term_means", list_of(e.term_means, [](double v) { return PyFloat_FromDouble(v); })) ||
      !put(d.get(), "boulevard", ebm_boulevard_dict(e.boulevard))) {
    return nullptr;
  }
  return d.release();
}

PyObject* get_objective(PyObject* self, void*) {
  return property(self, [](const BoostedModel& m) {
    // The name is computed on every access and copied into a new str.
    const std::string name = m.objective.name();
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  });
}
// These getters read counts directly and, unlike those passed to property, do not run inside
// guarded.
PyObject* get_num_features(PyObject* self, void*) { return size(model_of(self).n_features); }
PyObject* get_num_outputs(PyObject* self, void*) { return size(model_of(self).n_outputs); }
PyObject* get_num_targets(PyObject* self, void*) { return size(model_of(self).n_targets); }
PyObject* get_num_boosted_rounds(PyObject* self, void*) {
  // num_boost_rounds() is computed from the model on each access.
  return property(self, [](const BoostedModel& m) { return size(m.num_boost_rounds()); });
}
PyObject* get_num_trees(PyObject* self, void*) { return size(model_of(self).trees().size()); }
PyObject* get_num_parallel_tree(PyObject* self, void*) { return size(model_of(self).num_parallel_tree); }
PyObject* get_best_iteration(PyObject* self, void*) {
  const auto& best = model_of(self).best_iteration;
  // A model without a recorded best iteration gives None; iteration 0 is still returned as 0.
  if (!best) Py_RETURN_NONE;
  return size(*best);
}
PyObject* get_base_margins(PyObject* self, void*) {
  return property(self, [](const BoostedModel& m) { return float_list(m.base_score); });
}
// The result of is_vector_leaf() becomes a Python bool.
PyObject* get_vector_leaves(PyObject* self, void*) { return PyBool_FromLong(model_of(self).is_vector_leaf()); }
PyObject* get_boulevard(PyObject* self, void*) {
  return property(self, [](const BoostedModel& m) -> PyObject* {
    if (!m.boulevard) Py_RETURN_NONE;
    return boulevard_dict(*m.boulevard);
  });
}
PyObject* get_ebm(PyObject* self, void*) {
  return property(self, [](const BoostedModel& m) -> PyObject* {
    if (!m.ebm) Py_RETURN_NONE;
    return ebm_dict(*m.ebm);
  });
}

using binding::fastcall;
// Every method takes fast-call positional and keyword arguments. load is also static, so it
// receives no instance.
constexpr int kMethod = binding::kFastKeywords;

// Each docstring starts with a signature line, then "--" and a blank line, which CPython turns
// into __text_signature__. The table ends with a null sentinel.
PyMethodDef methods[] = {
    {"load", fastcall(load), kMethod | METH_STATIC,
     "load(data, format)\n--\n\nDecodes a model in `format` (`\"auto\"` detects it from the bytes)."},
    {"save", fastcall(save), kMethod, "save($self, format)\n--\n\nThe model encoded in `format`."},
    {"predict", fastcall(booster::predict), kMethod,
     "predict($self, data, kind, iteration_range=None)\n--\n\nPredictions of `kind` (`value`, `margin`, "
     "`contribs`,\n`interactions`) shaped as XGBoost's Python package shapes them."},
    {"predict_leaf", fastcall(booster::predict_leaf), kMethod,
     "predict_leaf($self, data, iteration_range=None)\n--\n\nThe leaf each row reaches in every tree, `(rows, "
     "trees)`; ranges\nstart at iteration 0 and default to every iteration."},
    {"predict_distribution", fastcall(booster::predict_distribution), kMethod,
     "predict_distribution($self, data, iteration_range=None)\n--\n\nThe distribution a `dist:*` model predicts "
     "for every row."},
    {"predict_virtual_ensembles", fastcall(booster::predict_virtual_ensembles), kMethod,
     "predict_virtual_ensembles($self, data, count, output_margin)\n--\n\nThe predictions (`output_margin`: raw "
     "margins) of a virtual ensemble\nof `count` members, `(count, rows)` or `(count, rows, width)`, and\neach "
     "member's iteration count."},
    {"predict_uncertainty", fastcall(booster::predict_uncertainty), kMethod,
     "predict_uncertainty($self, data, count)\n--\n\nA virtual ensemble's `(mean, knowledge, data, total)` "
     "uncertainty,\neach `(rows,)` or `(rows, width)` with its own width (a multiclass\n`mean` per class, its "
     "uncertainties per row); `data` and `total`\n`None` for plain regression."},
    {"feature_importance", fastcall(booster::feature_importance), kMethod,
     "feature_importance($self, importance_type)\n--\n\n`{feature index: score}` for every feature used in a "
     "split."},
    {"slice", fastcall(booster::slice), kMethod,
     "slice($self, begin, end, step)\n--\n\nEvery `step`-th iteration from `begin` up to, not including, `end`."},
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a getter and no setter, so the properties are read-only and assigning one raises
// AttributeError.
PyGetSetDef properties[] = {
    {"objective", get_objective, nullptr, nullptr, nullptr},
    {"num_features", get_num_features, nullptr, nullptr, nullptr},
    {"num_outputs", get_num_outputs, nullptr, nullptr, nullptr},
    {"num_targets", get_num_targets, nullptr, nullptr, nullptr},
    {"num_boosted_rounds", get_num_boosted_rounds, nullptr, nullptr, nullptr},
    {"num_trees", get_num_trees, nullptr, nullptr, nullptr},
    {"num_parallel_tree", get_num_parallel_tree, nullptr, nullptr, nullptr},
    {"best_iteration", get_best_iteration, nullptr, nullptr, nullptr},
    {"base_margins", get_base_margins, nullptr, const_cast<char*>("Per-output intercepts in margin space."), nullptr},
    {"vector_leaves", get_vector_leaves, nullptr, nullptr, nullptr},
    {"boulevard", get_boulevard, nullptr,
     const_cast<char*>("The Boulevard record of a `booster = boulevard` model, else `None`."), nullptr},
    {"ebm", get_ebm, nullptr, const_cast<char*>("The EBM record of a `booster = ebm` model, else `None`."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Box::dealloc destroys the handle, frees the instance and drops the type reference each instance
// holds.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A trained model, shared read-only.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&Box::dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// The basic size is the Box layout, so each instance has room for one handle. kNoConstructorFlags
// forbids calling Booster() from Python, so instances are made natively, as in wrap_booster.
PyType_Spec spec = {"kelvara._kelvara.Booster", static_cast<int>(sizeof(Box)), 0,
                    static_cast<unsigned int>(binding::kNoConstructorFlags), slots};

// Registration, wrapping and the type checks all go through this one cell, so they share a single
// type object.
binding::TypeCell type_cell(&spec, "Booster");

}  // namespace

// Borrowed reference, or null with the initialization RuntimeError set.
PyTypeObject* booster_type() { return type_cell.get(); }

PyObject* wrap_booster(ModelHandle model) {
  PyTypeObject* type = booster_type();
  if (type == nullptr) return nullptr;
  // The handle moves into create's argument; when allocation fails it is released there.
  return Box::create(type, std::move(model));
}

PyObject* wrap_booster(model::BoostedModel model) {
  // Moves a model held by value into a new shared handle, so it can be shared like a loaded one.
  return wrap_booster(std::make_shared<const model::BoostedModel>(std::move(model)));
}

// Returns a pointer into the instance, which stays valid only while the caller keeps `value`
// alive.
const ModelHandle* to_booster(PyObject* value, std::string_view param) {
  PyObject* booster = type_cell.instance(value, param);
  return booster == nullptr ? nullptr : &Box::of(booster);
}

const ModelHandle* booster_value(PyObject* value, std::string_view name) {
  // Like to_booster but without the parameter note, for a booster that is a field inside another
  // argument.
  return type_cell.check(value, name) ? &Box::of(value) : nullptr;
}

// Registration entry point: the module argument is unused, and the result is a new reference to
// the class or null.
PyObject* make_booster_class(PyObject*) { return type_cell.new_ref(); }

}  // namespace kelvara::python
