// How failures leave the extension: core errors mapped onto the package's
// exception classes and the OSError family, the binding's own refusals, and
// the lazily fetched exception classes.
#pragma once

#include <string>
#include <string_view>

#include "binding/python.hpp"
#include "error/error.hpp"

namespace kelvara::python {

// The package's exception classes, fetched from `kelvara._exceptions`.
enum class PackageClass { KelvaraError, ModelFormatError, InvalidDataError, IncompatibleModelError };

// An exception to raise once the thread is attached: a package class or a
// builtin exception type, and the message.
struct PendingError {
  bool package = true;
  PackageClass cls = PackageClass::KelvaraError;
  PyObject* builtin = nullptr;  // immortal builtin type when !package
  std::string message;
};

PendingError map_err(const KelvaraError& error);
PendingError refuse(std::string message);
PendingError builtin_error(PyObject* type, std::string message);

// Sets the pending exception; returns null so callers can `return raise(e);`.
PyObject* raise(const PendingError& pending);
inline PyObject* raise(const KelvaraError& error) { return raise(map_err(error)); }

// The package class object, fetched on first use (borrowed), or null with the
// internal-fault exception set when it cannot be fetched.
PyObject* package_class(PackageClass cls);

}  // namespace kelvara::python
