// The binding layer's internal-fault exception: a broken internal invariant.
// It derives from BaseException so `except Exception` does not swallow it.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <string_view>

#include "binding/python.hpp"

namespace kelvara::binding {

// The class, created on first need; shared by the package's extension modules
// through the interpreter's dict. Returns a borrowed reference or null with an
// exception set.
PyObject* internal_fault_type();

// A native message as a Python str. Bytes that are not UTF-8 become \xNN
// escapes, so turning a message into text never fails on its content. New
// reference, or null with the exception set.
PyObject* message_text(std::string_view message);

// Sets the internal-fault exception with the given message; returns null.
PyObject* raise_fault(std::string_view message);

// Sets the pending Python exception from the active C++ exception. Forced
// unwinding (thread cancellation) must not be caught, so callers rethrow it
// before reaching here.
void raise_current_exception();

// Runs body; C++ exceptions become the internal-fault exception, so they never
// cross into the interpreter. `fallback` is returned on a fault.
template <class R, class Body>
R guarded(R fallback, Body&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_current_exception();
    return fallback;
  }
}

}  // namespace kelvara::binding
