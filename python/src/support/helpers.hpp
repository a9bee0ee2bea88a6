// Test helpers of `kelvara._support` that build models in native code and
// hand them to Python as native model bytes.
#pragma once

#include "binding/python.hpp"

namespace kelvara::python::support {

// model_bytes(recipe): the native bytes of a small hand-built model (see models.cpp).
PyObject* model_bytes(PyObject* module, PyObject* recipe);

}  // namespace kelvara::python::support
