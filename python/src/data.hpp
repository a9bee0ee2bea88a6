// `_kelvara.DMatrix`: the Python face of the immutable data matrix.
#pragma once

#include <string_view>

#include "binding/python.hpp"
#include "data/dmatrix.hpp"

namespace kelvara::python {

// The class object (borrowed), created on first need; null with an exception set.
PyTypeObject* dmatrix_type();

// A new `_kelvara.DMatrix` owning `matrix`; null with an exception set.
PyObject* wrap_dmatrix(data::DMatrix matrix);

// The matrix inside a `_kelvara.DMatrix` argument, or null with the
// refusal "`{param}` must be a `DMatrix`, got ..." (noting `param`) set.
const data::DMatrix* to_dmatrix(PyObject* value, std::string_view param);

// The same for a field `name` inside an argument, without the note.
const data::DMatrix* dmatrix_value(PyObject* value, std::string_view name);

// The registration row's maker: a new reference to the class.
PyObject* make_dmatrix_class(PyObject* module);

}  // namespace kelvara::python
