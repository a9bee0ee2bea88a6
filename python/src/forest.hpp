// `_kelvara.ForestParams` and `_kelvara.ForestModel`.
#pragma once

#include "binding/python.hpp"

namespace kelvara::python {

// Registration rows' makers.
PyObject* make_forest_params_class(PyObject* module);
PyObject* make_forest_model_class(PyObject* module);

}  // namespace kelvara::python
