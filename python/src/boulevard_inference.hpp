// `_kelvara.BoulevardInference` and `_kelvara.honest_refit`: variance
// estimates, intervals and honest refits of Boulevard models.
#pragma once

#include "binding/python.hpp"

namespace kelvara::python {

// The registration rows' makers: new references to the class and the function.
PyObject* make_boulevard_inference_class(PyObject* module);
PyObject* make_honest_refit_function(PyObject* module);

}  // namespace kelvara::python
