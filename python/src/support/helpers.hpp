// Helpers of `kelvara._support` in native code: hand-built models handed to
// Python as native model bytes (tests) and phase timings (benchmarks).
#pragma once

#include "binding/python.hpp"

namespace kelvara::python::support {

// model_bytes(recipe): the native bytes of a small hand-built model (see models.cpp).
PyObject* model_bytes(PyObject* module, PyObject* recipe);

// train_phases(params, dtrain, num_boost_round): trains as `_kelvara.train`
// does without watched sets and returns the seconds of each phase (see
// phases.cpp), for the benchmarks.
PyObject* train_phases(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kelvara::python::support
