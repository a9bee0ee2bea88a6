// The Boulevard inference class and the honest refit.
#include "boulevard_inference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/types.hpp"
#include "booster.hpp"
#include "codec.hpp"
#include "data.hpp"
#include "errors.hpp"
#include "inference/boulevard/boulevard_inference.hpp"
#include "inference/boulevard/ridge_solver.hpp"
#include "inference/honest_refit.hpp"
#include "inference/landmarks.hpp"
#include "inference_fit.hpp"
#include "stoppable.hpp"

namespace kelvara::python {
namespace {

using inference::BoulevardInference;
using inference::KernelSolver;
using inference::NoiseVariance;

// None, or a conversion through `convert`.
template <class T, class Convert>
bool optional_arg(PyObject* value, std::optional<T>& out, Convert&& convert) {
  // None leaves `out` as the caller set it. A conversion writes into a local first, so a failed
  // one also leaves `out` untouched.
  if (value == Py_None) return true;
  T v{};
  if (!convert(value, v)) return false;
  out = v;
  return true;
}

using Block = InferenceBlock<BoulevardInference>;
using InferenceBox = binding::Boxed<Block>;

using binding::fastcall;
// The fastcall-with-keywords flag shared by the method rows; `fit` adds METH_STATIC.
constexpr int kMethod = binding::kFastKeywords;

// Declared ahead because `fit` needs the class to box its result, while the spec that defines the
// class is built from a method table that names `fit`.
extern binding::TypeCell inference_cell;

// A static method. It parses and checks the six arguments, resolves the class, runs the kernel fit
// under `stoppable`, and boxes the filled `Block` as a new BoulevardInference.
PyObject* fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    FitArgs a;
    if (!parse_fit_args(args, nargs, kwnames, a)) return nullptr;
    // The class is resolved before the long fit, so a failure to create it raises without doing
    // any work.
    PyTypeObject* type = inference_cell.get();
    if (type == nullptr) return nullptr;
    Block block(a);
    // The outer result is empty when the run was stopped, with the exception already set. The
    // inner `Result` carries the core's refusal.
    auto fitted = stoppable([&](const pool::StopCheck& stop) -> Result<Block> {
      KernelSolver solver{KernelSolver::Exact{}};
      // With no `landmarks` the solver stays exact. A count picks Nyström with that many landmark
      // rows, drawn from `seed`.
      if (a.landmarks) solver.choice = KernelSolver::Nystrom{*a.landmarks, a.seed};
      auto value = BoulevardInference::fit(*block.model, *a.train, block.noise(), solver, stop);
      if (!value) return std::unexpected(std::move(value.error()));
      // `value` is filled only on success. The block is moved out, so only a fitted block reaches
      // the box.
      block.value.emplace(std::move(*value));
      return std::move(block);
    });
    if (!fitted) return nullptr;
    // `true` because, with no `landmarks`, this fit used the exact solver, so the row-limit hint
    // in `fit_refusal` applies.
    if (!*fitted) return raise(fit_refusal(std::move(*fitted).error(), a, true));
    return InferenceBox::create(type, std::move(**fitted));
  });
}

// `value` is set whenever `fit` boxes a block, since `fit` emplaces it before returning.
const BoulevardInference& inference_of(PyObject* self) { return *InferenceBox::of(self).value; }

PyObject* noise_variance(PyObject* self, void*) { return PyFloat_FromDouble(inference_of(self).noise_variance()); }

// Each row's standard error is sqrt(noise variance × weight norm). For example, a variance of 4
// and a norm of 0.25 give 2 × 0.5 = 1.
PyObject* standard_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const BoulevardInference& value = inference_of(self);
  return per_row_method("standard_errors", args, nargs, kwnames,
                        [&](const data::DMatrix& data, const pool::StopCheck& stop) -> Result<std::vector<double>> {
                          std::vector<double> norms = KV_TRY(value.weight_norms(data, stop));
                          const double scale = std::sqrt(value.noise_variance());
                          // The norms are turned into errors in place, which reuses their buffer
                          // for the result.
                          for (double& w : norms) w = scale * std::sqrt(w);
                          return norms;
                        });
}

using Intervals = IntervalMethods<BoulevardInference, inference_of>;

PyObject* reproduction_intervals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return interval_method(inference_of(self), "reproduction_intervals", &BoulevardInference::reproduction_intervals,
                         args, nargs, kwnames);
}
// The core asks for its holdout noise source, which `fit` takes as `holdout`.
PyObject* calibrated_prediction_intervals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The extra row renames the core's `noise` field to `holdout` and replaces its refusal with a
  // message that tells the caller how to supply holdout rows.
  return interval_method(
      inference_of(self), "calibrated_prediction_intervals", &BoulevardInference::calibrated_prediction_intervals, args,
      nargs, kwnames,
      {{"noise", "holdout", "calibrated intervals need holdout rows: pass labelled `holdout` rows to `fit`"}});
}

// The docstrings follow CPython's "signature\n--\n\n" form, which gives each method its text
// signature. The all-null row ends the table.
PyMethodDef inference_methods[] = {
    {"fit", fastcall(fit), kMethod | METH_STATIC,
     "fit(booster, train, holdout, noise_variance, landmarks, seed)\n--\n\nFits the leaf kernel of `booster` over "
     "`train` (its training rows,\nor the rows of an honest refit). The noise variance comes from the\nlabelled "
     "`holdout` rows, a known `noise_variance`, or (neither) the\ntraining residuals; `landmarks` selects the "
     "Nyström solver."},
    {"standard_errors", fastcall(standard_errors), kMethod, "standard_errors($self, data)\n--\n\n"},
    Intervals::confidence_row(),
    Intervals::prediction_row(),
    {"reproduction_intervals", fastcall(reproduction_intervals), kMethod,
     "reproduction_intervals($self, data, alpha)\n--\n\n"},
    {"calibrated_prediction_intervals", fastcall(calibrated_prediction_intervals), kMethod,
     "calibrated_prediction_intervals($self, data, alpha)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null, so `noise_variance` is read-only from Python.
PyGetSetDef inference_properties[] = {
    {"noise_variance", noise_variance, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `dealloc` destroys the boxed `Block`, which releases its model handle.
PyType_Slot inference_slots[] = {
    {Py_tp_doc, const_cast<char*>("The leaf-kernel variance machinery of one Boulevard model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&InferenceBox::dealloc)},
    {Py_tp_methods, inference_methods},
    {Py_tp_getset, inference_properties},
    {0, nullptr},
};

// Instances are fixed-size boxes with no variable part.
PyType_Spec inference_spec = {"kelvara._kelvara.BoulevardInference", static_cast<int>(sizeof(InferenceBox)), 0,
                              static_cast<unsigned int>(binding::kNoConstructorFlags), inference_slots};

binding::TypeCell inference_cell(&inference_spec, "BoulevardInference");

// A module function. It converts the Booster and the labelled rows, refits under `stoppable`, and
// returns the refitted model as a new Booster. The core's `model` field is reported as `booster`.
PyObject* honest_refit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"booster", "values"};
    binding::Args<2> a;
    if (!binding::parse_args("honest_refit", names, 2, args, nargs, kwnames, a)) return nullptr;
    const ModelHandle* model = to_booster(a[0], "booster");
    if (model == nullptr) return nullptr;
    const data::DMatrix* values = to_dmatrix(a[1], "values");
    if (values == nullptr) return nullptr;
    auto refitted =
        stoppable([&](const pool::StopCheck& stop) { return inference::honest_refit(**model, *values, stop); });
    // Null when stopped, with the exception already set; the next line handles a core refusal.
    if (!refitted) return nullptr;
    if (!*refitted) return raise(refitted->error(), {{"model", "booster"}});
    return wrap_booster(std::move(**refitted));
  });
}

PyMethodDef honest_refit_def = {"honest_refit", fastcall(honest_refit), binding::kFastKeywords,
                                "honest_refit(booster, values)\n--\n\nRefits every leaf of the Boulevard model "
                                "`booster` on the labelled rows\n`values`, keeping its tree structures."};

}  // namespace

// All six arguments are required, but `holdout`, `noise_variance` and `landmarks` accept None.
// `seed` must always be an integer.
bool parse_fit_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, FitArgs& out) {
  static constexpr std::array<const char*, 6> names = {"booster",        "train",     "holdout",
                                                       "noise_variance", "landmarks", "seed"};
  binding::Args<6> a;
  if (!binding::parse_args("fit", names, 6, args, nargs, kwnames, a)) return false;
  if ((out.model = to_booster(a[0], "booster")) == nullptr) return false;
  if ((out.train = to_dmatrix(a[1], "train")) == nullptr) return false;
  // A None `holdout` leaves `out.holdout` at its default, which the later checks read as "no
  // holdout".
  if (a[2] != Py_None && (out.holdout = to_dmatrix(a[2], "holdout")) == nullptr) return false;
  if (!optional_arg(a[3], out.noise,
                    [](PyObject* v, double& x) { return binding::to_float(v, "noise_variance", x); })) {
    return false;
  }
  if (!optional_arg(a[4], out.landmarks,
                    [](PyObject* v, unsigned long long& x) { return binding::to_u64(v, "landmarks", x); })) {
    return false;
  }
  if (!binding::to_u64(a[5], "seed", out.seed)) return false;
  // Holdout rows and a known variance are two sources for the same noise variance, so they are
  // refused together.
  if (out.holdout != nullptr && out.noise) {
    raise(refuse("pass either holdout rows or a known noise_variance, not both"));
    return false;
  }
  // A count of 0 would leave the Nyström approximation with no landmark rows.
  if (out.landmarks && *out.landmarks == 0) {
    raise(refuse("landmarks must be at least 1, got 0"));
    return false;
  }
  return true;
}

// Turns a core refusal into the caller's terms. It adds a solver hint only when the cause is the
// row limit, and it names the parameter that supplied the noise variance.
KelvaraError fit_refusal(KelvaraError error, const FitArgs& a, bool exact_over_rows) {
  const std::uint64_t rows = a.train->n_rows();
  const std::uint64_t limit = inference::kMaxFactorRows;
  // The solver is chosen by `landmarks`: None solves exactly, a count draws
  // that many landmark rows (all of them when it reaches the row count).
  std::optional<std::string> solver;
  if (!a.landmarks && exact_over_rows && rows > limit) {
    solver = fmt::format("None solves exactly, which factors at most {} rows, got {}; pass `landmarks` (a count of "
                         "landmark rows) for the Nystrom approximation",
                         limit, rows);
  } else if (a.landmarks && std::min<std::uint64_t>(*a.landmarks, rows) > limit) {
    solver = fmt::format("the Nystrom approximation takes at most {} landmark rows, got {} for {} training rows; "
                         "pass at most {}",
                         limit, *a.landmarks, rows, limit);
  }
  // The noise variance comes from the source the caller gave.
  const std::string_view noise = a.noise ? "noise_variance" : a.holdout != nullptr ? "holdout" : "train";
  // Maps the core's `solver`, `noise` and `model` fields to the parameter names `landmarks`, the
  // chosen noise source and `booster`.
  return in_callers_words(std::move(error),
                          {{"solver", "landmarks", std::move(solver)}, {"noise", noise}, {"model", "booster"}});
}

// Registration makers: each returns a new reference, or null with an exception set.
PyObject* make_boulevard_inference_class(PyObject*) { return inference_cell.new_ref(); }
PyObject* make_honest_refit_function(PyObject* module) { return binding::make_function(&honest_refit_def, module); }

}  // namespace kelvara::python
