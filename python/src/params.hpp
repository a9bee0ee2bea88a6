// `_kelvara.Params`: a Python mapping of flat training parameters, validated
// once into a TrainingParams that training calls take without parsing again.
#pragma once

#include <string_view>

#include "binding/python.hpp"
#include "config/params.hpp"

namespace kelvara::python {

// The configuration of a `_kelvara.Params` instance.
const config::TrainingParams& params_of(PyObject* params);

// The configuration inside a `_kelvara.Params` argument, or null with the
// refusal "`{param}` must be a `Params`, got ..." (noting `param`) set; a
// dict given in its place is told to be wrapped in `Params({...})`.
const config::TrainingParams* to_params(PyObject* value, std::string_view param);

// The same for a field `name` inside an argument (a request's `training`),
// without the note.
const config::TrainingParams* params_value(PyObject* value, std::string_view name);

// Registration row: a new reference to the class.
PyObject* make_params_class(PyObject* module);

}  // namespace kelvara::python
