// Built-in function objects bound to a module.
#pragma once

#include "binding/python.hpp"

namespace kelvara::binding {

// A new function object for `def`, with the module as its __self__ and the
// module's name as its __module__; null with an exception set on failure.
PyObject* make_function(PyMethodDef* def, PyObject* module);

}  // namespace kelvara::binding
