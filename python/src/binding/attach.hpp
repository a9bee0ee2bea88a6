// Attaching a native thread (a training worker or a pool thread) to the
// interpreter for the length of one Python call, and Python references that
// such threads may release.
#pragma once

#include <memory>
#include <stdexcept>

#include "binding/python.hpp"

namespace kelvara::binding {

// Whether the interpreter is shutting down: attaching then would end the
// thread (or hang it, in later versions) instead of returning.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Attaches the current thread for the life of the object; nests with an
// attachment the thread already has. Throws when the interpreter is shutting
// down, which the training worker reports as its fault.
class Attached {
 public:
  Attached() {
    if (interpreter_finalizing()) throw std::runtime_error("the interpreter is shutting down");
    state_ = PyGILState_Ensure();
  }
  ~Attached() { PyGILState_Release(state_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  PyGILState_STATE state_;
};

// A strong reference that any thread may drop: the last owner attaches to
// release it. At shutdown the reference is left to the interpreter.
using SharedObject = std::shared_ptr<PyObject>;

// Takes over the strong reference `owned` (null stays null).
inline SharedObject adopt(PyObject* owned) {
  if (owned == nullptr) return nullptr;
  return SharedObject(owned, [](PyObject* o) {
    if (PyGILState_Check()) {
      Py_DECREF(o);
    } else if (!interpreter_finalizing()) {
      PyGILState_STATE state = PyGILState_Ensure();
      Py_DECREF(o);
      PyGILState_Release(state);
    }
  });
}

// Shares a new strong reference to `object`; the caller is attached.
inline SharedObject share(PyObject* object) {
  Py_XINCREF(object);
  return adopt(object);
}

}  // namespace kelvara::binding
