// How failures leave the extension: core errors mapped onto the package's
// exception classes and the OSError family, said in the caller's words, the
// binding's own refusals, and the lazily fetched exception classes.
#pragma once

#include <initializer_list>
#include <optional>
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

// A parameter the caller sets under another name than the core's: the core's
// refusals name its own parameters (an InvalidParameter's name, an
// IncompatibleModel's or an InvalidData's `what`), while an entry point knows which argument or
// request field of its caller sets each. `message`, when given, replaces a
// text that speaks in the core's terms (its types, its range syntax) or
// leaves out what the caller gave.
struct CallerWord {
  std::string_view core;
  std::string_view caller;  // outlives the error, as the core's names do
  std::optional<std::string> message = std::nullopt;
};

// `error` in the caller's words: the first entry naming its parameter renames
// it and, with a message, replaces its text; any other error stays as it is.
// Keyed on the parameter, never on the text, so the core's messages can
// change freely.
KelvaraError in_callers_words(KelvaraError error, std::initializer_list<CallerWord> words);

PendingError refuse(std::string message);
PendingError builtin_error(PyObject* type, std::string message);

// Sets the pending exception; returns null so callers can `return raise(e);`.
PyObject* raise(const PendingError& pending);
inline PyObject* raise(const KelvaraError& error) { return raise(map_err(error)); }
inline PyObject* raise(KelvaraError error, std::initializer_list<CallerWord> words) {
  return raise(in_callers_words(std::move(error), words));
}

// The package class object, fetched on first use (borrowed), or null with the
// internal-fault exception set when it cannot be fetched.
PyObject* package_class(PackageClass cls);

}  // namespace kelvara::python
