// `_kelvara.DiffusionParams`, `_kelvara.DiffusionModel` and the summary
// functions of draws.
#pragma once

#include "binding/python.hpp"

namespace kelvara::python {

// Registration rows' makers.
PyObject* make_diffusion_params_class(PyObject* module);
PyObject* make_diffusion_model_class(PyObject* module);
PyObject* make_samples_mean_function(PyObject* module);
PyObject* make_samples_quantiles_function(PyObject* module);
PyObject* make_samples_crps_function(PyObject* module);

}  // namespace kelvara::python
