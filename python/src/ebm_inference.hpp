// `_kelvara.EbmInference`: standard errors, bands and intervals of Boulevard
// EBMs.
#pragma once

#include "binding/python.hpp"

namespace kelvara::python {

// The registration row's maker: a new reference to the class.
PyObject* make_ebm_inference_class(PyObject* module);

}  // namespace kelvara::python
