// The model-using methods of `_kelvara.Booster`: predictions over iteration
// ranges, distributions, virtual ensembles, importance and slicing.
#pragma once

#include "binding/python.hpp"
#include "binding/types.hpp"
#include "booster.hpp"

namespace kelvara::python::booster {

using Box = binding::Boxed<ModelHandle>;

// The model behind the shared handle boxed in `self`. Callers take this reference while holding
// the GIL and may then use it detached, because `self` keeps its handle for as long as the method
// runs.
inline const model::BoostedModel& model_of(PyObject* self) { return *Box::of(self); }

// Each entry uses the fastcall-with-keywords convention and returns a new reference, or null with
// a Python exception set. Every body runs under `guarded`, so no C++ exception crosses into
// Python.
PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* predict_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* predict_distribution(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* predict_virtual_ensembles(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* predict_uncertainty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* feature_importance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kelvara::python::booster
