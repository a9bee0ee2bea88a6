// Where a training run spends its time, for the peer benchmark: the trainer's
// phase record of one run over a `_kelvara.DMatrix` and `_kelvara.Params`.
// The two classes live in the `_kelvara` module; this module knows them by
// their qualified names and reads the native value each instance boxes (the
// layout both modules share, binding/types.hpp).
#include <array>
#include <chrono>
#include <cstring>
#include <expected>
#include <utility>

#include "binding/args.hpp"
#include "binding/detach.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "errors.hpp"
#include "support/helpers.hpp"
#include "training/api.hpp"
#include "training/phases.hpp"

namespace kelvara::python::support {
namespace {

using binding::Ref;

// The native value of an instance of the class named `qualified`, or null
// with a TypeError set.
template <class T>
const T* boxed(PyObject* value, const char* qualified, const char* param) {
  if (std::strcmp(Py_TYPE(value)->tp_name, qualified) != 0) {
    PyErr_Format(PyExc_TypeError, "%s must be a %s, not %s", param, qualified, Py_TYPE(value)->tp_name);
    return nullptr;
  }
  return &binding::Boxed<T>::of(value);
}

bool put(PyObject* dict, const char* key, double seconds) {
  Ref v = Ref::steal(PyFloat_FromDouble(seconds));
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

}  // namespace

PyObject* train_phases(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> names = {"params", "dtrain", "num_boost_round"};
    binding::Args<3> a;
    if (!binding::parse_args("train_phases", names, 3, args, nargs, kwnames, a)) return nullptr;
    const auto* params = boxed<config::TrainingParams>(a[0], "kelvara._kelvara.Params", "params");
    if (params == nullptr) return nullptr;
    const auto* dtrain = boxed<data::DMatrix>(a[1], "kelvara._kelvara.DMatrix", "dtrain");
    if (dtrain == nullptr) return nullptr;
    unsigned long long rounds = 0;
    if (!binding::to_u64(a[2], "num_boost_round", rounds)) return nullptr;

    training::PhaseTimes phases;
    double total = 0.0;
    const Status status = binding::detached([&]() -> Status {
      training::Trainer trainer(*params, *dtrain, rounds);
      trainer.time_phases(&phases);
      const auto t0 = std::chrono::steady_clock::now();
      auto result = std::move(trainer).train();
      total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!result) return std::unexpected(std::move(result).error());
      return {};
    });
    if (!status) return raise(status.error());

    Ref out = Ref::steal(PyDict_New());
    const tree::builder::GrowthTimes& g = phases.growth;
    if (!out || !put(out.get(), "binning", phases.prepare) || !put(out.get(), "gradients", phases.gradients) ||
        !put(out.get(), "histograms", g.histograms) || !put(out.get(), "split_search", g.split_search) ||
        !put(out.get(), "partition", g.partitioning) || !put(out.get(), "parallel_trees", g.parallel_trees) ||
        !put(out.get(), "speculative_batches", g.speculative_batches) || !put(out.get(), "margins", phases.margins) ||
        !put(out.get(), "evaluation", phases.evaluation) || !put(out.get(), "total", total)) {
      return nullptr;
    }
    return out.release();
  });
}

}  // namespace kelvara::python::support
