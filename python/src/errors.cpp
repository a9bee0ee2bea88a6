/*
 * Turns core errors into Python exceptions. `map_err` picks one of two kinds of class: a package
 * class, or a builtin OSError subclass chosen by `io_class`. `package_class` fetches each package
 * class from `kelvara._exceptions` on first use and caches it in an atomic cell. `refuse` and
 * `builtin_error` build a `PendingError` directly, and `raise` sets the exception it describes and
 * returns null. `in_callers_words` renames core parameter names to the caller's before an error is
 * mapped.
 */
#include "errors.hpp"

#include <array>
#include <atomic>
#include <variant>

#include "binding/fault.hpp"
#include "binding/ref.hpp"

namespace kelvara::python {
namespace {

using binding::Ref;

constexpr const char* kExceptionsModule = "kelvara._exceptions";
// Indexed by `PackageClass` values, as are the cells below, so this order and that enum's order
// must agree.
constexpr std::array<const char*, 4> kClassNames = {"KelvaraError", "ModelFormatError", "InvalidDataError",
                                                    "IncompatibleModelError"};
// One cached class per name: null until fetched, then holding a reference kept for the life of the
// process.
std::array<std::atomic<PyObject*>, 4> class_cells{};

// An I/O kind the switch does not list falls back to plain `OSError`.
PyObject* io_class(error::IoKind kind) {
  using error::IoKind;
  switch (kind) {
    case IoKind::NotFound: return PyExc_FileNotFoundError;
    case IoKind::PermissionDenied: return PyExc_PermissionError;
    case IoKind::ConnectionRefused: return PyExc_ConnectionRefusedError;
    case IoKind::ConnectionReset: return PyExc_ConnectionResetError;
    case IoKind::ConnectionAborted: return PyExc_ConnectionAbortedError;
    case IoKind::BrokenPipe: return PyExc_BrokenPipeError;
    case IoKind::AlreadyExists: return PyExc_FileExistsError;
    case IoKind::WouldBlock: return PyExc_BlockingIOError;
    case IoKind::NotADirectory: return PyExc_NotADirectoryError;
    case IoKind::IsADirectory: return PyExc_IsADirectoryError;
    case IoKind::TimedOut: return PyExc_TimeoutError;
    case IoKind::Interrupted: return PyExc_InterruptedError;
    case IoKind::OutOfMemory: return PyExc_MemoryError;
    case IoKind::Other: return PyExc_OSError;
  }
  return PyExc_OSError;
}

// "TypeName: message" of the pending exception, which is cleared.
std::string describe_pending() {
  Ref exc = Ref::steal(binding::take_exception());
  if (!exc) return "unknown error";
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (msg == nullptr) PyErr_Clear();
  std::string out = Py_TYPE(exc.get())->tp_name;
  if (msg != nullptr && *msg != '\0') out += std::string(": ") + msg;
  return out;
}

}  // namespace

// Json errors share ModelFormatError with malformed models, and any kind not named becomes the
// base KelvaraError.
PendingError map_err(const KelvaraError& error) {
  using error::Kind;
  PendingError p;
  p.message = error.display();
  switch (error.kind()) {
    case Kind::InvalidData: p.cls = PackageClass::InvalidDataError; break;
    case Kind::IncompatibleModel: p.cls = PackageClass::IncompatibleModelError; break;
    case Kind::MalformedModel:
    case Kind::Json: p.cls = PackageClass::ModelFormatError; break;
    case Kind::Io:
      p.package = false;
      p.builtin = io_class(error.get<error::Io>()->kind);
      break;
    default: p.cls = PackageClass::KelvaraError; break;
  }
  return p;
}

// Only InvalidParameter, IncompatibleModel and InvalidData carry a name that can be renamed. For
// them, the first word whose `core` matches replaces the name, and also the message if the word
// has one. Other errors and unmatched names pass through unchanged.
KelvaraError in_callers_words(KelvaraError error, std::initializer_list<CallerWord> words) {
  auto say = [&](std::string_view& name, std::string& message) {
    for (const CallerWord& word : words) {
      if (word.core != name) continue;
      name = word.caller;
      if (word.message) message = *word.message;
      return;
    }
  };
  if (auto* p = std::get_if<error::InvalidParameter>(&error.repr())) say(p->name, p->message);
  if (auto* p = std::get_if<error::IncompatibleModel>(&error.repr())) say(p->what, p->message);
  if (auto* p = std::get_if<error::InvalidData>(&error.repr())) say(p->what, p->message);
  return error;
}

PendingError refuse(std::string message) {
  PendingError p;
  p.message = std::move(message);
  return p;
}

PendingError builtin_error(PyObject* type, std::string message) {
  PendingError p;
  p.package = false;
  p.builtin = type;
  p.message = std::move(message);
  return p;
}

PyObject* package_class(PackageClass cls) {
  auto& cell = class_cells[static_cast<std::size_t>(cls)];
  // Once a class is cached, it is returned without touching the import machinery.
  if (PyObject* cached = cell.load(std::memory_order_acquire)) return cached;
  const char* name = kClassNames[static_cast<std::size_t>(cls)];
  // A failed fetch leaves the cell empty so the next raise tries again.
  auto fault = [&] {
    std::string why = describe_pending();
    std::string message = std::string("failed to import exception ") + kExceptionsModule + "." + name + ": " + why;
    binding::raise_fault(message);
    return nullptr;
  };
  Ref module = Ref::steal(PyImport_ImportModule(kExceptionsModule));
  if (!module) return fault();
  Ref attr = Ref::steal(PyObject_GetAttrString(module.get(), name));
  if (!attr) return fault();
  // An attribute that is not a BaseException subclass is refused with a TypeError, which `fault`
  // then folds into its message.
  if (!PyType_Check(attr.get()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(attr.get()),
                                                     reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an exception class", Py_TYPE(attr.get())->tp_name);
    return fault();
  }
  PyObject* expected = nullptr;
  PyObject* fetched = attr.release();  // kept for the life of the process
  // compare_exchange keeps the first class stored; when it fails, `expected` holds that class.
  if (!cell.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
    Py_DECREF(fetched);  // the same class, fetched by another thread first
    return expected;
  }
  return fetched;
}

// Always returns null, so callers can write `return raise(...)`. If the class cannot be fetched or
// the message cannot be converted, the error from that step is left set instead.
PyObject* raise(const PendingError& pending) {
  PyObject* type = pending.package ? package_class(pending.cls) : pending.builtin;
  if (type == nullptr) return nullptr;
  Ref text = Ref::steal(binding::message_text(pending.message));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

}  // namespace kelvara::python
