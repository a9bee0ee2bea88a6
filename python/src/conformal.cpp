// The conformal classes. Each object owns one block holding the model
// handles and, beside them, the calibrated core value that borrows the
// models; the value is declared last so it is destroyed first.
#include "conformal.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/args.hpp"
#include "binding/detach.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "booster.hpp"
#include "codec.hpp"
#include "conformal/band.hpp"
#include "conformal/quantile_regression.hpp"
#include "conformal/split.hpp"
#include "data.hpp"
#include "errors.hpp"

namespace kelvara::python {
namespace {

using binding::Ref;
using conformal::ConformalizedQuantile;
using conformal::QuantileBand;
using conformal::SplitConformal;

// Holds the model handle next to the calibrated value. `value` starts as std::nullopt and is
// filled only inside `calibrated`, after `SplitConformal::calibrate` succeeds, so every boxed
// block reaches Python with its value set.
struct SplitBlock {
  // A handle of its own, copied from the caller's Booster by `split_calibrate`, so the model the
  // value borrows is kept by this block rather than by the argument.
  ModelHandle model;
  std::optional<SplitConformal> value;  // borrows *model
};

// One block type serves all three quantile constructors. `calibrate` fills the two handles from
// the `models` pair, while `calibrate_outputs` and `calibrate_distribution` put their one booster
// in both.
struct QuantileBlock {
  ModelHandle lower;
  ModelHandle upper;  // the same model as `lower` for the one-model bands
  std::optional<ConformalizedQuantile> value;  // borrows *lower and *upper
};

using SplitBox = binding::Boxed<SplitBlock>;
using QuantileBox = binding::Boxed<QuantileBlock>;

using binding::fastcall;
// The fastcall-with-keywords flags every method in this file uses; the static constructors add
// METH_STATIC to them.
constexpr int kMethod = binding::kFastKeywords;

// Calls `calibrate(block)` detached; on success wraps the block in `type`.
// A failed calibration drops the block, handles included, before raising it
// with the core's `model` named as the caller passed it (`models_arg`) and
// the core's other names as `words` say.
template <class Block, class Calibrate>
PyObject* calibrated(binding::TypeCell& cell, std::string_view models_arg, Block block, Calibrate&& calibrate,
                     std::initializer_list<CallerWord> words = {}) {
  // The class is fetched before any calibration starts, so when it cannot be had the call ends
  // without touching the model.
  PyTypeObject* type = cell.get();
  if (type == nullptr) return nullptr;
  // The lambda works on `block` by reference and, on success, moves it into the result, so the
  // value is emplaced into the very block that holds the handles it borrows from.
  auto result = binding::detached([&]() -> Result<Block> {
    // The callers' lambdas read the models through the block's handles (`*b.model`, `*b.lower`),
    // not through the parsed arguments.
    auto value = calibrate(block);
    if (!value) return std::unexpected(std::move(value.error()));
    block.value.emplace(std::move(*value));
    return std::move(block);
  });
  // `words` translates the core's parameter names, and the extra pair names `model` as
  // `models_arg`. For `ConformalizedQuantile.calibrate` a refusal naming `model` is reported
  // against `models`; for the other constructors it is reported against `booster`.
  if (!result) return raise(in_callers_words(result.error(), words), {{"model", models_arg}});
  // The block, value included, moves into a new instance of `type`.
  return binding::Boxed<Block>::create(type, std::move(*result));
}

// The interval array of a calibrated value.
template <class Value>
PyObject* intervals(const Value& value, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Every entry point in this file runs its body under binding::guarded, with nullptr as the value
  // handed back to Python on failure.
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"data"};
    binding::Args<1> a;
    // One required argument, `data`, given by position or keyword.
    if (!binding::parse_args("predict_interval", names, 1, args, nargs, kwnames, a)) return nullptr;
    const data::DMatrix* data = to_dmatrix(a[0], "data");
    if (data == nullptr) return nullptr;
    // Prediction runs detached; its result is a flat vector with two numbers per row.
    auto bounds = binding::detached([&] { return value.predict_interval(*data); });
    if (!bounds) return raise(bounds.error());
    // The row count is half the flat count: six values become a (3, 2) array.
    const auto rows = static_cast<npy_intp>(bounds->size() / 2);
    return codec::to_numpy(std::move(*bounds), {rows, 2});
  });
}

// The arguments (booster, calibration, alpha) of the one-model calibrations.
struct OneModel {
  // Borrowed from the parsed arguments and valid only for the current call; the calibrations copy
  // the handle into their block before keeping it.
  const ModelHandle* model = nullptr;
  const data::DMatrix* calibration = nullptr;
  double alpha = 0.0;
};

// Converts in the order booster, calibration, alpha and stops at the first failure with that
// converter's exception set. `out` may then be partly filled and is not to be used.
bool one_model_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, OneModel& out) {
  static constexpr std::array<const char*, 3> names = {"booster", "calibration", "alpha"};
  binding::Args<3> a;
  if (!binding::parse_args(function, names, 3, args, nargs, kwnames, a)) return false;
  out.model = to_booster(a[0], "booster");
  if (out.model == nullptr) return false;
  out.calibration = to_dmatrix(a[1], "calibration");
  return out.calibration != nullptr && binding::to_float(a[2], "alpha", out.alpha);
}

// --- SplitConformal ---

extern binding::TypeCell split_cell;

// Static: the first parameter is unused. It parses the three shared arguments, then hands a fresh
// block to `calibrated`.
PyObject* split_calibrate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    OneModel a;
    if (!one_model_args("calibrate", args, nargs, kwnames, a)) return nullptr;
    // The block starts with a copy of the booster's handle and no value.
    return calibrated(split_cell, "booster", SplitBlock{*a.model, std::nullopt}, [&](const SplitBlock& b) {
      // Calibrates against the block's own handle so the stored value borrows the model the block
      // keeps.
      return SplitConformal::calibrate(*b.model, *a.calibration, a.alpha);
    });
  });
}

// Dereferences `value` unchecked; `calibrated` boxes a block only after emplacing it.
const SplitConformal& split_of(PyObject* self) { return *SplitBox::of(self).value; }

// Shares `intervals` with the quantile class.
PyObject* split_predict_interval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return intervals(split_of(self), args, nargs, kwnames);
}

// Read-only getters over the calibrated value; `n_calibration` goes out as a Python int from a
// size_t.
PyObject* split_half_width(PyObject* self, void*) { return PyFloat_FromDouble(split_of(self).half_width()); }
PyObject* split_alpha(PyObject* self, void*) { return PyFloat_FromDouble(split_of(self).alpha()); }
PyObject* split_n_calibration(PyObject* self, void*) { return PyLong_FromSize_t(split_of(self).n_calibration()); }

// `calibrate` is static and called on the class; `predict_interval` needs an instance. The
// all-null row ends the table.
PyMethodDef split_methods[] = {
    {"calibrate", fastcall(split_calibrate), kMethod | METH_STATIC,
     "calibrate(booster, calibration, alpha)\n--\n\nCalibrates `booster` on the labelled rows of `calibration` "
     "at\nmiscoverage `alpha`."},
    {"predict_interval", fastcall(split_predict_interval), kMethod, "predict_interval($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so each property is read-only.
PyGetSetDef split_properties[] = {
    {"half_width", split_half_width, nullptr, nullptr, nullptr},
    {"alpha", split_alpha, nullptr, nullptr, nullptr},
    {"n_calibration", split_n_calibration, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Dealloc goes through SplitBox, so the block and its handles are destroyed with the Python
// object.
PyType_Slot split_slots[] = {
    {Py_tp_doc, const_cast<char*>("Split-conformal intervals `[f(x) - Q, f(x) + Q]` around a single-output\nmodel.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&SplitBox::dealloc)},
    {Py_tp_methods, split_methods},
    {Py_tp_getset, split_properties},
    {0, nullptr},
};

// The instance size is the whole box, block included, with no per-item size.
PyType_Spec split_spec = {"kelvara._kelvara.SplitConformal", static_cast<int>(sizeof(SplitBox)), 0,
                          static_cast<unsigned int>(binding::kNoConstructorFlags), split_slots};

// Defined after the tables it points at; the `extern` declaration above lets `split_calibrate`
// refer to it first.
binding::TypeCell split_cell(&split_spec, "SplitConformal");

// --- ConformalizedQuantile ---

extern binding::TypeCell quantile_cell;

// `models`: a tuple of exactly two Boosters, (lower, upper).
bool model_pair(PyObject* value, const ModelHandle*& lower, const ModelHandle*& upper) {
  // The type is checked before the length, so a list is refused as the wrong type and a tuple of
  // three as the wrong length.
  constexpr std::string_view expected = "a tuple `(lower, upper)` of two `Booster`s";
  if (!PyTuple_Check(value)) return binding::wrong_type("models", value, expected);
  if (PyTuple_GET_SIZE(value) != 2) return binding::wrong_length("models", value, expected);
  lower = booster_value(PyTuple_GET_ITEM(value, 0), "models[0]");
  // `models[1]` is converted only when `models[0]` succeeded, so at most one error is set.
  upper = lower == nullptr ? nullptr : booster_value(PyTuple_GET_ITEM(value, 1), "models[1]");
  return upper != nullptr;
}

// Adds the note naming `models` to whichever refusal `model_pair` raised.
bool to_model_pair(PyObject* value, const ModelHandle*& lower, const ModelHandle*& upper) {
  if (model_pair(value, lower, upper)) return true;
  binding::add_processing_note("models");
  return false;
}

PyObject* quantile_calibrate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> names = {"models", "calibration", "alpha"};
    binding::Args<3> a;
    if (!binding::parse_args("calibrate", names, 3, args, nargs, kwnames, a)) return nullptr;
    // Arguments are converted in the order models, calibration, alpha; the first failure returns
    // with its exception set.
    const ModelHandle *lower = nullptr, *upper = nullptr;
    if (!to_model_pair(a[0], lower, upper)) return nullptr;
    const data::DMatrix* calibration = to_dmatrix(a[1], "calibration");
    if (calibration == nullptr) return nullptr;
    double alpha = 0.0;
    if (!binding::to_float(a[2], "alpha", alpha)) return nullptr;
    // The two handles are copied into the block before the feature check. That check runs inside
    // the calibration lambda, so its error is raised by `calibrated` with `model` read as
    // `models`.
    return calibrated(quantile_cell, "models", QuantileBlock{*lower, *upper, std::nullopt},
                      [&](const QuantileBlock& b) -> Result<ConformalizedQuantile> {
                        // The band reads one matrix for both models, so their features must agree.
                        if (b.upper->n_features != b.lower->n_features) {
                          // The lower model's count is the expected value and the upper's the
                          // found one: lower 10 and upper 12 features reports 10 against 12.
                          return fail(error::DimensionMismatch{"upper quantile model feature count",
                                                               b.lower->n_features, b.upper->n_features});
                        }
                        // Both models are read through the block's handles.
                        return ConformalizedQuantile::calibrate_band(QuantileBand::two_models(*b.lower, *b.upper),
                                                                     *calibration, alpha);
                      });
  });
}

PyObject* quantile_calibrate_outputs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 4> names = {"booster", "outputs", "calibration", "alpha"};
    binding::Args<4> a;
    if (!binding::parse_args("calibrate_outputs", names, 4, args, nargs, kwnames, a)) return nullptr;
    const ModelHandle* model = to_booster(a[0], "booster");
    if (model == nullptr) return nullptr;
    // Read as a pair of unsigned 64-bit integers; nothing here compares them with the model's
    // outputs.
    std::pair<unsigned long long, unsigned long long> outputs;
    if (!binding::to_u64_pair(a[1], "outputs", outputs)) return nullptr;
    const data::DMatrix* calibration = to_dmatrix(a[2], "calibration");
    if (calibration == nullptr) return nullptr;
    double alpha = 0.0;
    if (!binding::to_float(a[3], "alpha", alpha)) return nullptr;
    // The core names the two outputs apart; the caller gave them as one pair.
    std::optional<std::string> same;
    // Equal outputs are not refused at this point; the message only rides along in the words
    // passed to `calibrated`. With outputs (3, 3) it reads "the two outputs must differ, got (3,
    // 3)".
    if (outputs.first == outputs.second) {
      same = fmt::format("the two outputs must differ, got ({}, {})", outputs.first, outputs.second);
    }
    // Both handles hold the one booster. The last argument names `lower_output` as `outputs[0]`,
    // and `upper_output` as `outputs[1]`; when the two outputs are equal it names the whole
    // `outputs` and carries the message in `same`.
    return calibrated(quantile_cell, "booster", QuantileBlock{*model, *model, std::nullopt},
                      [&](const QuantileBlock& b) {
                        // Only `b.lower` is read, since both handles are the same model.
                        return ConformalizedQuantile::calibrate_outputs(*b.lower, outputs.first, outputs.second,
                                                                        *calibration, alpha);
                      },
                      {{"lower_output", "outputs[0]"}, {"upper_output", same ? "outputs" : "outputs[1]", same}});
  });
}

PyObject* quantile_calibrate_distribution(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    OneModel a;
    if (!one_model_args("calibrate_distribution", args, nargs, kwnames, a)) return nullptr;
    return calibrated(
        quantile_cell, "booster", QuantileBlock{*a.model, *a.model, std::nullopt}, [&](const QuantileBlock& b) {
          // The levels sit alpha / 2 in from each end: alpha 0.1 gives 0.05 and 0.95.
          const QuantileBand band = QuantileBand::distribution_levels(*b.lower, a.alpha * 0.5, 1.0 - a.alpha * 0.5);
          // The same alpha sets the miscoverage of the conformal correction.
          return ConformalizedQuantile::calibrate_band(band, *a.calibration, a.alpha);
        });
  });
}

// Unchecked dereference, as in `split_of` and for the same reason.
const ConformalizedQuantile& quantile_of(PyObject* self) { return *QuantileBox::of(self).value; }

PyObject* quantile_predict_interval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return intervals(quantile_of(self), args, nargs, kwnames);
}

// Read-only getters over the calibrated band; `n_calibration` goes out from a size_t.
PyObject* quantile_correction(PyObject* self, void*) { return PyFloat_FromDouble(quantile_of(self).correction()); }
PyObject* quantile_alpha(PyObject* self, void*) { return PyFloat_FromDouble(quantile_of(self).alpha()); }
PyObject* quantile_n_calibration(PyObject* self, void*) { return PyLong_FromSize_t(quantile_of(self).n_calibration()); }

// Three static constructors, one per kind of band, all producing this class; the all-null row ends
// the table.
PyMethodDef quantile_methods[] = {
    {"calibrate", fastcall(quantile_calibrate), kMethod | METH_STATIC,
     "calibrate(models, calibration, alpha)\n--\n\nA band from two single-output quantile models."},
    {"calibrate_outputs", fastcall(quantile_calibrate_outputs), kMethod | METH_STATIC,
     "calibrate_outputs(booster, outputs, calibration, alpha)\n--\n\nA band from outputs `outputs = (lower, "
     "upper)` of one model."},
    {"calibrate_distribution", fastcall(quantile_calibrate_distribution), kMethod | METH_STATIC,
     "calibrate_distribution(booster, calibration, alpha)\n--\n\nA band from a `dist:*` model's `alpha / 2` and "
     "`1 - alpha / 2`\nquantiles."},
    {"predict_interval", fastcall(quantile_predict_interval), kMethod, "predict_interval($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No setters, so each property is read-only.
PyGetSetDef quantile_properties[] = {
    {"correction", quantile_correction, nullptr, nullptr, nullptr},
    {"alpha", quantile_alpha, nullptr, nullptr, nullptr},
    {"n_calibration", quantile_n_calibration, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Dealloc goes through QuantileBox, so the block and both handles are destroyed with the object.
PyType_Slot quantile_slots[] = {
    {Py_tp_doc, const_cast<char*>("Conformalized quantile regression: a band `[q_lo(x), q_hi(x)]` adjusted\nto "
                                  "`[q_lo(x) - Q, q_hi(x) + Q]`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&QuantileBox::dealloc)},
    {Py_tp_methods, quantile_methods},
    {Py_tp_getset, quantile_properties},
    {0, nullptr},
};

// The instance size is the whole box, with no per-item size.
PyType_Spec quantile_spec = {"kelvara._kelvara.ConformalizedQuantile", static_cast<int>(sizeof(QuantileBox)), 0,
                             static_cast<unsigned int>(binding::kNoConstructorFlags), quantile_slots};

// Defined after its tables; the `extern` declaration above lets the constructors refer to it
// first.
binding::TypeCell quantile_cell(&quantile_spec, "ConformalizedQuantile");

}  // namespace

// Each call returns a new reference to the one class held by its cell; the module argument is
// unused.
PyObject* make_split_conformal_class(PyObject*) { return split_cell.new_ref(); }
PyObject* make_conformalized_quantile_class(PyObject*) { return quantile_cell.new_ref(); }

}  // namespace kelvara::python
