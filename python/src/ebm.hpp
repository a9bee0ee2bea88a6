// `_kelvara.TermShape` and `_kelvara.shape_functions`: the shape functions of
// explainable boosting machines.
#pragma once

#include "binding/python.hpp"
#include "ebm/shape.hpp"

namespace kelvara::python {

// The registration rows' makers: new references to the class and the function.
PyObject* make_term_shape_class(PyObject* module);
PyObject* make_shape_functions_function(PyObject* module);

// A new `_kelvara.TermShape` holding `shape`; null with the error set.
PyObject* wrap_term_shape(ebm::TermShape shape);

}  // namespace kelvara::python
