// The registration table of the `_kelvara` module: each row makes the object
// that the execution step adds under its name.
#pragma once

#include "binding/python.hpp"

namespace kelvara::python {

struct Registration {
  const char* name;
  // A new reference to the class or function, or null with an exception set.
  PyObject* (*make)(PyObject* module);
};

}  // namespace kelvara::python
