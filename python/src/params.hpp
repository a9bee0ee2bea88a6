// `_kelvara.Params`: a Python mapping of flat training parameters, validated
// once into a TrainingParams that training calls take without parsing again.
#pragma once

#include <string_view>

#include "binding/python.hpp"
#include "config/params.hpp"

namespace kelvara::python {

// The class (borrowed), created on first need; null with an exception set.
PyTypeObject* params_type();

// The configuration of a `_kelvara.Params` instance.
const config::TrainingParams& params_of(PyObject* params);

// The configuration inside a `_kelvara.Params` argument, or null with the
// conversion TypeError (noting `param`) set.
const config::TrainingParams* to_params(PyObject* value, std::string_view param);

// Registration row: a new reference to the class.
PyObject* make_params_class(PyObject* module);

}  // namespace kelvara::python
