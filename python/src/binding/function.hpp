// Built-in function objects bound to a module.
#pragma once

#include "binding/python.hpp"

namespace kelvara::binding {

// The method-table entry of a fast-call function taking keywords.
inline constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;
template <class F>
PyCFunction fastcall(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// A new function object for `def`, with the module as its __self__ and the
// module's name as its __module__; null with an exception set on failure.
PyObject* make_function(PyMethodDef* def, PyObject* module);

}  // namespace kelvara::binding
