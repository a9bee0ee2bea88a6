/*
 * Builds a module-bound built-in function, passing the module's name object so it becomes the
 * function's __module__.
 */
#include "binding/function.hpp"

#include "binding/ref.hpp"

namespace kelvara::binding {

PyObject* make_function(PyMethodDef* def, PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(def, module, name.get());
}

}  // namespace kelvara::binding
