#include "binding/fault.hpp"

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "binding/ref.hpp"

namespace kelvara::binding {
namespace {

constexpr const char* kFaultName = "kelvara.InternalFault";
constexpr const char* kFaultDoc = "A broken internal invariant of kelvara's native code. It derives from\n"
                                  "BaseException, so a handler for Exception does not catch it; the module\n"
                                  "stays usable after it is raised.";

std::atomic<PyObject*> fault_cell{nullptr};

}  // namespace

PyObject* internal_fault_type() {
  if (PyObject* cached = fault_cell.load(std::memory_order_acquire)) return cached;
  // Both extension modules of the package must raise the same class, so the
  // class lives in the interpreter's dict under a fixed key.
  PyObject* interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (interp_dict == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "no interpreter dict for the internal-fault class");
    return nullptr;
  }
  Ref fresh = Ref::steal(PyErr_NewExceptionWithDoc(kFaultName, kFaultDoc, PyExc_BaseException, nullptr));
  if (!fresh) return nullptr;
  Ref key = Ref::steal(PyUnicode_FromString(kFaultName));
  if (!key) return nullptr;
  PyObject* stored = PyDict_SetDefault(interp_dict, key.get(), fresh.get());
  if (stored == nullptr) return nullptr;
  Py_INCREF(stored);  // kept for the life of the process
  PyObject* expected = nullptr;
  if (!fault_cell.compare_exchange_strong(expected, stored, std::memory_order_acq_rel)) {
    Py_DECREF(stored);
    return expected;
  }
  return stored;
}

PyObject* message_text(std::string_view message) {
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
}

PyObject* raise_fault(std::string_view message) {
  PyObject* type = internal_fault_type();
  if (type == nullptr) return nullptr;
  Ref text = Ref::steal(message_text(message));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

void raise_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: an allocation that
    // cannot succeed, not a broken invariant.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_fault(e.what());
  } catch (...) {
    raise_fault("an unknown native exception was thrown");
  }
}

}  // namespace kelvara::binding
