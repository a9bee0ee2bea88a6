// What the two inference classes share: the arguments of their `fit`, with
// the binding's own refusals, the owner block each object keeps, their
// per-row standard errors and their (data, alpha) interval methods.
#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/python.hpp"
#include "booster.hpp"
#include "codec.hpp"
#include "data.hpp"
#include "data/dmatrix.hpp"
#include "errors.hpp"
#include "inference/intervals.hpp"
#include "inference/noise.hpp"
#include "pool/stop.hpp"
#include "stoppable.hpp"

namespace kelvara::python {

// `fit(booster, train, holdout, noise_variance, landmarks, seed)`, converted.
struct FitArgs {
  const ModelHandle* model = nullptr;
  const data::DMatrix* train = nullptr;
  const data::DMatrix* holdout = nullptr;
  std::optional<double> noise;
  std::optional<unsigned long long> landmarks;
  unsigned long long seed = 0;
};

// Converts the six arguments in order and refuses holdout rows with a known
// noise variance and zero landmarks; false with the exception set.
bool parse_fit_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, FitArgs& out);

// A refusal of `fit` in the words of its arguments: the solver is `landmarks`
// (with the count given when the core's text names another, and the row
// count when `exact_over_rows`, the exact solve factoring the rows, refused
// it) and the noise source is the argument that gave it.
KelvaraError fit_refusal(KelvaraError error, const FitArgs& a, bool exact_over_rows);

// One inference object's heap block: the model handle, its own copy of the
// holdout rows and, declared last so that it is destroyed first, the fitted
// value that borrows them.
template <class Value>
struct InferenceBlock {
  ModelHandle model;
  std::unique_ptr<data::DMatrix> holdout;  // a stable address for the value to borrow
  std::optional<double> known_noise;
  std::optional<Value> value;

  InferenceBlock(const FitArgs& a)
      : model(*a.model),
        holdout(a.holdout ? std::make_unique<data::DMatrix>(*a.holdout) : nullptr),
        known_noise(a.noise) {}

  // The noise source: the block's holdout rows, the known value, or the
  // training residuals.
  inference::NoiseVariance noise() const {
    if (holdout) return {inference::NoiseVariance::Holdout{holdout.get()}};
    if (known_noise) return {inference::NoiseVariance::Known{*known_noise}};
    return {inference::NoiseVariance::Training{}};
  }
};

// A (data, alpha) method of an inference value: one interval per row as an
// (n, 2) array, computed on the interruptible worker.
// `words` name the method's own refusals as its caller knows them.
template <class Value>
PyObject* interval_method(const Value& value, const char* function,
                          error::Result<inference::Intervals> (Value::*method)(const data::DMatrix&, double,
                                                                               const pool::StopCheck&) const,
                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          std::initializer_list<CallerWord> words = {}) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"data", "alpha"};
    binding::Args<2> a;
    if (!binding::parse_args(function, names, 2, args, nargs, kwnames, a)) return nullptr;
    const data::DMatrix* data = to_dmatrix(a[0], "data");
    if (data == nullptr) return nullptr;
    double alpha = 0.0;
    if (!binding::to_float(a[1], "alpha", alpha)) return nullptr;
    auto bounds = stoppable([&](const pool::StopCheck& stop) { return (value.*method)(*data, alpha, stop); });
    if (!bounds) return nullptr;
    if (!*bounds) return raise(bounds->error(), words);
    return codec::intervals_to_numpy(**bounds);
  });
}

// A (data) method of an inference value: one value per row as an (n,)
// array, `compute(data, stop)` run on the interruptible worker.
template <class Compute>
PyObject* per_row_method(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         Compute&& compute) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"data"};
    binding::Args<1> a;
    if (!binding::parse_args(function, names, 1, args, nargs, kwnames, a)) return nullptr;
    const data::DMatrix* data = to_dmatrix(a[0], "data");
    if (data == nullptr) return nullptr;
    auto done = stoppable(
        [&](const pool::StopCheck& stop) -> error::Result<std::vector<double>> { return compute(*data, stop); });
    if (!done) return nullptr;
    auto& values = *done;
    if (!values) return raise(values.error());
    const auto rows = static_cast<npy_intp>(values->size());
    return codec::to_numpy(std::move(*values), {rows});
  });
}

// The confidence and prediction intervals of the value `of(self)`, with their
// method-table rows.
template <class Value, const Value& (*of)(PyObject*)>
struct IntervalMethods {
  static PyObject* confidence_intervals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return interval_method(of(self), "confidence_intervals", &Value::confidence_intervals, args, nargs, kwnames);
  }
  static PyObject* prediction_intervals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return interval_method(of(self), "prediction_intervals", &Value::prediction_intervals, args, nargs, kwnames);
  }
  static PyMethodDef confidence_row() {
    return {"confidence_intervals", binding::fastcall(confidence_intervals), binding::kFastKeywords,
            "confidence_intervals($self, data, alpha)\n--\n\n"};
  }
  static PyMethodDef prediction_row() {
    return {"prediction_intervals", binding::fastcall(prediction_intervals), binding::kFastKeywords,
            "prediction_intervals($self, data, alpha)\n--\n\n"};
  }
};

}  // namespace kelvara::python
