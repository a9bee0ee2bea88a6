// The diffusion classes: a validated fit configuration built from a request
// mapping (or a preset's mapping), the fitted model with sampling and files,
// and the summaries of an array of draws.
#include "diffusion.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/function.hpp"
#include "diffusion/file.hpp"
#include "diffusion/method_json.hpp"
#include "diffusion/model.hpp"
#include "diffusion/params.hpp"
#include "diffusion/summary.hpp"
#include "error/quote.hpp"
#include "generator_class.hpp"
#include "params.hpp"

namespace kelvara::python {

using binding::Ref;
using diffusion::DiffusionModel;
using diffusion::DiffusionParams;

namespace {

using binding::fastcall;
using request_fields::entry;
using request_fields::put;
// The calling convention shared by every method and function row below: fastcall with keyword
// names.
constexpr int kMethod = binding::kFastKeywords;

// --- reading the request ---

using request_fields::read_count;
using request_fields::refused;

// A tuple (or subclass) of exactly n items; the refusal names the field.
bool tuple_of(PyObject* value, Py_ssize_t n, std::string_view name, std::string_view expected) {
  // `PyTuple_Check` also accepts tuple subclasses; each failure leaves its refusal set and returns
  // false.
  if (!PyTuple_Check(value)) return binding::wrong_type(name, value, expected);
  if (PyTuple_GET_SIZE(value) != n) return binding::wrong_length(name, value, expected);
  return true;
}

// Every entry converted, before any check.
struct Request {
  // The method's text as given; `configure` checks and parses it.
  std::string method;
  std::uint64_t n_repeats = 0;
  std::uint64_t n_steps = 0;
  // Points into a `Params` object held by `keep_alive[0]`; it is null until `read_training`
  // succeeds.
  const config::TrainingParams* training = nullptr;
  std::uint64_t num_boost_round = 0;
  // Present only when the request's `early_stopping` is not None; holds `(rounds, eval_fraction)`
  // unchecked.
  std::optional<std::pair<std::uint64_t, double>> early_stopping;
  struct Residualizer {
    std::uint64_t folds = 0;
    const config::TrainingParams* training = nullptr;
    std::uint64_t num_boost_round = 0;
  };
  // Present only when the request's `residualizer` is not None; its `training` points into the
  // tuple held by `keep_alive[1]`.
  std::optional<Residualizer> residualizer;
  std::uint64_t seed = 0;
  // Slot 0 is filled by `read_training` and slot 1 by `read_request` with the residualizer tuple,
  // so the borrowed pointers stay valid while this `Request` lives.
  Ref keep_alive[2];  // the objects holding the Params the pointers refer into
};

// Short-circuits in order: shape, then `rounds`, then `eval_fraction`, so only the first bad part
// is reported.
bool read_early_stopping(PyObject* value, std::pair<std::uint64_t, double>& out) {
  if (!tuple_of(value, 2, "early_stopping", "None or a tuple `(rounds, eval_fraction)`") ||
      !binding::u64_value(PyTuple_GET_ITEM(value, 0), "early_stopping.rounds", out.first)) {
    return false;
  }
  return binding::float_value(PyTuple_GET_ITEM(value, 1), "early_stopping.eval_fraction", out.second);
}

// The `training` pointer borrows from the tuple's second item; the caller must keep the tuple
// alive for as long as the pointer is used.
bool read_residualizer(PyObject* value, Request::Residualizer& out) {
  return tuple_of(value, 3, "residualizer", "None or a tuple `(folds, Params, num_boost_round)`") &&
         binding::u64_value(PyTuple_GET_ITEM(value, 0), "residualizer.folds", out.folds) &&
         (out.training = params_value(PyTuple_GET_ITEM(value, 1), "residualizer.training")) != nullptr &&
         binding::u64_value(PyTuple_GET_ITEM(value, 2), "residualizer.num_boost_round", out.num_boost_round);
}

// Reads the keys in the same order as `kRequestKeys`; the first failure stops the read with its
// error set.
bool read_request(PyObject* request, Request& out) {
  if (!request_fields::read_text(request, "method", out.method) || !read_count(request, "n_repeats", out.n_repeats) ||
      !read_count(request, "n_steps", out.n_steps) ||
      !request_fields::read_training(request, "training", out.training, out.keep_alive[0]) ||
      !read_count(request, "num_boost_round", out.num_boost_round)) {
    return false;
  }

  // An empty `Ref` means the lookup itself failed, and its error is passed on unchanged.
  Ref early = entry(request, "early_stopping");
  if (!early) return false;
  if (early.get() != Py_None) {
    // `emplace` creates the slot before it is filled; on failure the refusal goes through
    // `refused()`.
    if (!read_early_stopping(early.get(), out.early_stopping.emplace())) return refused();
  }

  Ref residual = entry(request, "residualizer");
  if (!residual) return false;
  if (residual.get() != Py_None) {
    if (!read_residualizer(residual.get(), out.residualizer.emplace())) return refused();
    // Moving the tuple into `keep_alive[1]` keeps `out.residualizer->training` valid. The
    // early-stopping tuple needs no such hold because its values are copied out.
    out.keep_alive[1] = std::move(residual);
  }
  return read_count(request, "seed", out.seed);
}

// Declared ahead because `configure` uses it to show the flow-matching form before its definition
// below.
DiffusionParams preset_flow_matching();

// Steps after reading: the method, the counts, the copies (the whole check follows).
std::optional<DiffusionParams> configure(const Request& r) {
  // Passed as a callable rather than a built vector, so the two example forms are only computed if
  // `method_is_json` calls it.
  const auto forms = [] {
    return std::vector<MethodForm>{{"score", diffusion::method_json(DiffusionParams::treeffuser().method)},
                                   {"flow_matching", diffusion::method_json(preset_flow_matching().method)}};
  };
  // On false the error is already set, so `configure` only reports failure.
  if (!method_is_json(r.method, forms)) return std::nullopt;
  auto method = diffusion::parse_method(r.method);
  if (!method) {
    raise(refuse(fmt::format("invalid diffusion method {}: {}", r.method, method.error().display())));
    return std::nullopt;
  }
  DiffusionParams p;
  p.method = std::move(*method);
  // Zero counts are refused here; `n_repeats` is checked before `n_steps`, so a request with both
  // at zero names `n_repeats`.
  if (!positive("n_repeats", r.n_repeats) || !positive("n_steps", r.n_steps)) return std::nullopt;
  p.n_repeats = r.n_repeats;
  p.n_steps = r.n_steps;
  // Copies the borrowed `Params` by value, so the result no longer depends on the request's
  // `keep_alive` references.
  p.training = *r.training;
  if (!positive("num_boost_round", r.num_boost_round)) return std::nullopt;
  p.num_boost_round = r.num_boost_round;
  if (r.early_stopping) {
    // Only the round count must be positive here; `eval_fraction` is passed through unchanged.
    if (!positive("early_stopping.rounds", r.early_stopping->first)) return std::nullopt;
    p.early_stopping = diffusion::EarlyStopping{r.early_stopping->first, r.early_stopping->second};
  }
  if (r.residualizer) {
    // Built with zero rounds and then filled in after the positivity check; `folds` is copied
    // without a check here.
    diffusion::ResidualizerParams res{r.residualizer->folds, *r.residualizer->training, 0};
    if (!positive("residualizer.num_boost_round", r.residualizer->num_boost_round)) return std::nullopt;
    res.num_boost_round = r.residualizer->num_boost_round;
    p.residualizer = std::move(res);
  }
  p.seed = r.seed;
  return p;
}

// --- the classes ---

struct DiffusionKind {
  using Params = DiffusionParams;
  using File = diffusion::DiffusionFile;
  using Request = python::Request;
  // Class names used by `GeneratorClass` for the two Python types it builds from this kind.
  static constexpr char kParamsName[] = "DiffusionParams";
  static constexpr char kModelName[] = "DiffusionModel";
  // The keys the constructor reads, in the order it reads them.
  static constexpr std::array<std::string_view, 8> kRequestKeys = {
      "method", "n_repeats", "n_steps", "training", "num_boost_round", "early_stopping", "residualizer", "seed"};
  static constexpr const char* kPresetDoc =
      "preset(name)\n--\n\nThe preset `name` (\"default\", \"treeffuser\" or \"flow_matching\") as the\n`dict` the "
      "constructor takes, every training configuration as its XGBoost\n`dict` instead of `Params`.";
  static constexpr const char* kModelDoc = "A fitted conditional diffusion or flow-matching model.";
  static PyMethodDef model_methods[];
  static PyGetSetDef model_properties[];

  // Forwards to the model's fit with a null third argument, passing along the stop check so a long
  // fit can be interrupted.
  static Result<DiffusionModel> fit(const DiffusionParams& params, const data::DMatrix& data,
                                    const pool::StopCheck& stop) {
    return DiffusionModel::fit(params, data, nullptr, stop);
  }
  static PyObject* preset(std::string_view name);
};
using Classes = GeneratorClass<DiffusionKind>;

// --- presets ---

DiffusionParams preset_default() {
  // Starts from the treeffuser preset and replaces only the method and the residualizer; every
  // other field keeps the treeffuser value.
  DiffusionParams p = DiffusionParams::treeffuser();
  p.method.kind = diffusion::ScoreConfig{diffusion::VarianceExploding{0.01, 20.0}, diffusion::Edm{1.0}, true,
                                         diffusion::TimeSampling{diffusion::LogNoiseNormal{-1.2, 1.2}}};
  // The residualizer's mean models start from the regressor preset, with a smaller learning rate
  // and a fixed depth set just below.
  config::TrainingParams mean_models = DiffusionParams::preset_regressor();
  mean_models.eta = 0.05;
  mean_models.max_depth = 6;
  // Five folds of mean models, each trained for 100 boosting rounds.
  p.residualizer = diffusion::ResidualizerParams{5, mean_models, 100};
  return p;
}

DiffusionParams preset_flow_matching() {
  // Built on `preset_default`, so it inherits that residualizer; only the method and the step
  // count differ.
  DiffusionParams p = preset_default();
  p.method.kind = diffusion::FlowMatchingConfig{diffusion::VariancePreservingPath{0.1, 20.0},
                                                diffusion::TimeSampling{diffusion::LogNoiseNormal{-1.2, 1.2}},
                                                diffusion::OdeSolver::Heun};
  p.n_steps = 5;
  return p;
}

// Builds the mapping the constructor reads, with training configurations as dicts rather than
// `Params`. Each value is a fresh reference handed to `put`, and on any false return the partly
// filled dict is dropped when `d` goes out of scope.
PyObject* preset_dict(const DiffusionParams& p) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  const std::string method = diffusion::method_json(p.method);
  if (!put(d.get(), "method", PyUnicode_FromStringAndSize(method.data(), static_cast<Py_ssize_t>(method.size()))) ||
      !put(d.get(), "n_repeats", PyLong_FromUnsignedLongLong(p.n_repeats)) ||
      !put(d.get(), "n_steps", PyLong_FromUnsignedLongLong(p.n_steps)) ||
      !put(d.get(), "training", training_dict(p.training)) ||
      !put(d.get(), "num_boost_round", PyLong_FromUnsignedLongLong(p.num_boost_round))) {
    return nullptr;
  }
  // Zero rounds is written as None because `configure` refuses `early_stopping.rounds == 0`; a
  // preset with `rounds` 0 still reads back.
  PyObject* early = p.early_stopping && p.early_stopping->rounds != 0
                        ? Py_BuildValue("(Kd)", static_cast<unsigned long long>(p.early_stopping->rounds),
                                        p.early_stopping->eval_fraction)
                        : Py_NewRef(Py_None);
  if (!put(d.get(), "early_stopping", early)) return nullptr;
  // Starts as a new reference to None, which is dropped just below when a residualizer exists.
  PyObject* residual = Py_NewRef(Py_None);
  if (p.residualizer) {
    Py_DECREF(residual);
    // Held by a `Ref` because the `"O"` format adds its own reference; the tuple then keeps the
    // dict after `training` is released.
    Ref training = Ref::steal(training_dict(p.residualizer->training));
    if (!training) return nullptr;
    residual = Py_BuildValue("(KOK)", static_cast<unsigned long long>(p.residualizer->folds), training.get(),
                             static_cast<unsigned long long>(p.residualizer->num_boost_round));
  }
  if (!put(d.get(), "residualizer", residual) || !put(d.get(), "seed", PyLong_FromUnsignedLongLong(p.seed))) {
    return nullptr;
  }
  // Hands the dict's single reference to the caller.
  return d.release();
}

PyObject* DiffusionKind::preset(std::string_view name) {
  if (name == "default") return preset_dict(preset_default());
  if (name == "treeffuser") return preset_dict(DiffusionParams::treeffuser());
  if (name == "flow_matching") return preset_dict(preset_flow_matching());
  // An unknown name raises `ValueError` listing the three accepted names and quoting the given
  // one.
  return raise(builtin_error(
      PyExc_ValueError,
      fmt::format("unknown diffusion preset {}; expected \"default\", \"treeffuser\" or \"flow_matching\"",
                  error::quoted(name))));
}

// --- the model ---

PyObject* sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The first argument is the result returned when the body fails.
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 4> names = {"data", "n_samples", "seed", "n_steps"};
    binding::Args<4> a;
    // The first three names are required and `n_steps` is optional.
    if (!binding::parse_args("sample", names, 3, args, nargs, kwnames, a)) return nullptr;
    const data::DMatrix* data = to_dmatrix(a[0], "data");
    if (data == nullptr) return nullptr;
    unsigned long long n_samples = 0, seed = 0;
    if (!binding::to_u64(a[1], "n_samples", n_samples) || !binding::to_u64(a[2], "seed", seed)) return nullptr;
    std::optional<std::uint64_t> steps;
    // Absent or None leaves `steps` empty, so the model uses its own step count; a given value
    // must be positive.
    if (a[3] != nullptr && a[3] != Py_None) {
      unsigned long long n = 0;
      if (!binding::to_u64(a[3], "n_steps", n)) return nullptr;
      if (!positive("n_steps", n)) return nullptr;
      steps = n;
    }
    const DiffusionModel& model = Classes::model_of(self);
    // `stoppable` yields empty when the run was stopped or failed at the Python level. The inner
    // result carries the model's own error, which is raised below.
    auto drawn =
        stoppable([&](const pool::StopCheck& stop) { return model.sample(*data, n_samples, seed, steps, stop); });
    if (!drawn) return nullptr;
    auto& draws = *drawn;
    if (!draws) return raise(draws.error());
    const auto rows = static_cast<npy_intp>(draws->rows);
    const auto samples = static_cast<npy_intp>(draws->n_samples);
    const auto outputs = static_cast<npy_intp>(draws->n_outputs);
    // The flat values become a 3-D array; for example 10 rows, 100 samples and 2 outputs give 2000
    // values of shape (10, 100, 2).
    return codec::to_numpy(std::move(draws->values), {rows, samples, outputs});
  });
}

// Returns the same JSON text that `method_json` produces for a configuration, which `parse_method`
// reads back.
PyObject* method_property(PyObject* self, void*) {
  return Classes::property(self, [](const DiffusionModel& m) {
    const std::string text = diffusion::method_json(m.method);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}
PyObject* n_steps_property(PyObject* self, void*) {
  return Classes::property(self, [](const DiffusionModel& m) { return PyLong_FromUnsignedLongLong(m.n_steps); });
}
PyObject* n_features_property(PyObject* self, void*) {
  return Classes::property(self, [](const DiffusionModel& m) { return PyLong_FromUnsignedLongLong(m.n_features); });
}
PyObject* n_outputs_property(PyObject* self, void*) {
  return Classes::property(self, [](const DiffusionModel& m) { return PyLong_FromUnsignedLongLong(m.n_outputs); });
}
PyObject* is_residualized_property(PyObject* self, void*) {
  // True exactly when the fitted model kept a residualizer.
  return Classes::property(self, [](const DiffusionModel& m) { return PyBool_FromLong(m.residualizer.has_value()); });
}

// The null entry at the end terminates the table as CPython requires.
PyMethodDef DiffusionKind::model_methods[] = {
    Classes::fit_row("fit(params, data)\n--\n\nFits a model of `p(y | x)` to the features and labels of `data`."),
    {"sample", fastcall(sample), kMethod,
     "sample($self, data, n_samples, seed, n_steps=None)\n--\n\n`n_samples` draws for every row of `data`, shape "
     "(rows, n_samples, outputs)."},
    Classes::decode_row(),
    Classes::encode_row(),
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a getter and no setter, so all these attributes are read-only.
PyGetSetDef DiffusionKind::model_properties[] = {
    {"method", method_property, nullptr,
     const_cast<char*>("The model's method as the JSON text `DiffusionParams` takes."), nullptr},
    {"n_steps", n_steps_property, nullptr, nullptr, nullptr},
    {"n_features", n_features_property, nullptr, nullptr, nullptr},
    {"n_outputs", n_outputs_property, nullptr, nullptr, nullptr},
    {"is_residualized", is_residualized_property, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- summaries ---

// The draws of a (rows, samples, outputs) float32 array, in place.
struct Draws {
  // A view over the values, not an owned buffer; it must not outlive the data `row_major_f32`
  // returned it from.
  std::span<const float> values;
  std::size_t rows = 0;
  std::size_t samples = 0;
  std::size_t outputs = 0;
};

std::optional<Draws> draws_of(PyArrayObject* array) {
  const int nd = PyArray_NDIM(array);
  // Any other rank is refused with its shape; for example a (4, 5) array is reported as "got shape
  // [4, 5]".
  if (nd != 3) {
    std::string shape;
    for (int i = 0; i < nd; ++i) shape += (i ? ", " : "") + std::to_string(PyArray_DIMS(array)[i]);
    raise(refuse(fmt::format("samples must be a (rows, samples, outputs) array, got shape [{}]", shape)));
    return std::nullopt;
  }
  // Fails with its error set when the array cannot be read as row-major float32.
  auto values = codec::row_major_f32(array, "samples");
  if (!values) return std::nullopt;
  const npy_intp* dims = PyArray_DIMS(array);
  return Draws{*values, static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1]),
               static_cast<std::size_t>(dims[2])};
}

// Checks the draws detached and computes `summary(view)`; the result is a
// float64 array of the rows and `middle` (when given) and the outputs.
template <class Summary>
PyObject* summarise(const Draws& d, std::optional<std::size_t> middle, Summary&& summary) {
  // The lambda touches only the `Draws` and C++ values, not Python objects, so it can run through
  // `binding::detached`.
  auto result = binding::detached([&]() -> Result<std::vector<double>> {
    // `check_layout` derives the row count from the values and the sample and output counts;
    // `KV_TRY` returns its error at once.
    const std::size_t rows = KV_TRY(diffusion::sample::check_layout(d.values, d.samples, d.outputs));
    const diffusion::SamplesView view{d.values, rows, d.samples, d.outputs};
    return summary(view);
  });
  if (!result) return raise(result.error());
  const auto rows = static_cast<npy_intp>(d.rows);
  const auto outputs = static_cast<npy_intp>(d.outputs);
  // With `middle` the result is 3-D; for example 10 rows, 3 levels and 2 outputs give 60 values
  // shaped (10, 3, 2). Without `middle` it is (rows, outputs).
  if (middle) return codec::to_numpy(std::move(*result), {rows, static_cast<npy_intp>(*middle), outputs});
  return codec::to_numpy(std::move(*result), {rows, outputs});
}

PyObject* samples_mean(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"samples"};
    binding::Args<1> a;
    if (!binding::parse_args("samples_mean", names, 1, args, nargs, kwnames, a)) return nullptr;
    PyArrayObject* array = nullptr;
    // Accepts the argument as a float array, refusing it under the name `samples` otherwise.
    if (!codec::as_array(a[0], codec::ArrayKind::FloatArray, "samples", array)) return nullptr;
    const std::optional<Draws> d = draws_of(array);
    if (!d) return nullptr;
    return summarise(*d, std::nullopt,
                     [](const diffusion::SamplesView& v) -> Result<std::vector<double>> { return v.mean(); });
  });
}

PyObject* samples_quantiles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"samples", "levels"};
    binding::Args<2> a;
    if (!binding::parse_args("samples_quantiles", names, 2, args, nargs, kwnames, a)) return nullptr;
    PyArrayObject* array = nullptr;
    if (!codec::as_array(a[0], codec::ArrayKind::FloatArray, "samples", array)) return nullptr;
    // The items come back as a tuple, as the `PyTuple_GET_SIZE` loop below relies on; any failure
    // adds a note naming `levels`.
    Ref items = codec::sequence_items(a[1], "levels", "a sequence of numbers");
    if (!items) return binding::add_processing_note("levels"), nullptr;
    std::vector<double> levels;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      double v = 0.0;
      // Each level is named by its index, such as `levels[2]`, so the refusal points at the bad
      // item.
      if (!binding::float_value(PyTuple_GET_ITEM(items.get(), i), fmt::format("levels[{}]", i), v)) {
        return binding::add_processing_note("levels"), nullptr;
      }
      levels.push_back(v);
    }
    // The levels are read before the shape check, so a bad level is reported even when `samples`
    // also has the wrong shape.
    const std::optional<Draws> d = draws_of(array);
    if (!d) return nullptr;
    // The number of levels becomes the middle dimension of the result.
    return summarise(*d, levels.size(), [&](const diffusion::SamplesView& v) { return v.quantiles(levels); });
  });
}

PyObject* samples_crps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"samples", "labels"};
    binding::Args<2> a;
    if (!binding::parse_args("samples_crps", names, 2, args, nargs, kwnames, a)) return nullptr;
    PyArrayObject* array = nullptr;
    PyArrayObject* label_array = nullptr;
    if (!codec::as_array(a[0], codec::ArrayKind::FloatArray, "samples", array) ||
        !codec::as_array(a[1], codec::ArrayKind::FloatArray, "labels", label_array)) {
      return nullptr;
    }
    // Labels are read row-major before the samples' shape is checked; `crps` receives them
    // together with the view.
    const auto labels = codec::row_major_f32(label_array, "labels");
    if (!labels) return nullptr;
    const std::optional<Draws> d = draws_of(array);
    if (!d) return nullptr;
    return summarise(*d, std::nullopt, [&](const diffusion::SamplesView& v) { return v.crps(*labels); });
  });
}

// A module-level function def using the same fastcall-with-keywords convention as the model's
// methods.
PyMethodDef samples_mean_def = {"samples_mean", fastcall(samples_mean), kMethod,
                                "samples_mean(samples)\n--\n\nThe Monte Carlo mean of each row's draws, `(rows, "
                                "outputs)`."};
PyMethodDef samples_quantiles_def = {"samples_quantiles", fastcall(samples_quantiles), kMethod,
                                     "samples_quantiles(samples, levels)\n--\n\nEmpirical quantiles of each row's "
                                     "draws, `(rows, levels, outputs)`."};
PyMethodDef samples_crps_def = {"samples_crps", fastcall(samples_crps), kMethod,
                                "samples_crps(samples, labels)\n--\n\nThe ensemble CRPS of each label under its row's "
                                "draws, `(rows, outputs)`."};

}  // namespace

// Each maker returns a new reference to the class object kept by `GeneratorClass`.
PyObject* make_diffusion_params_class(PyObject*) { return Classes::params_cell().new_ref(); }
PyObject* make_diffusion_model_class(PyObject*) { return Classes::model_cell().new_ref(); }
// Binds the static def to `module`, so the function's module is set to it.
PyObject* make_samples_mean_function(PyObject* module) { return binding::make_function(&samples_mean_def, module); }
PyObject* make_samples_quantiles_function(PyObject* module) {
  return binding::make_function(&samples_quantiles_def, module);
}
PyObject* make_samples_crps_function(PyObject* module) { return binding::make_function(&samples_crps_def, module); }

}  // namespace kelvara::python
