// `_kelvara.SplitConformal` and `_kelvara.ConformalizedQuantile`: calibrated
// interval values that keep the models they were calibrated with alive.
#pragma once

#include "binding/python.hpp"

namespace kelvara::python {

// The registration rows' makers: new references to the classes.
PyObject* make_split_conformal_class(PyObject* module);
PyObject* make_conformalized_quantile_class(PyObject* module);

}  // namespace kelvara::python
