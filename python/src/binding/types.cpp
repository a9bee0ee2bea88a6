/*
 * Keeps each class's type object in an atomic cell, creating it from its spec on first use. It
 * also builds the type-mismatch refusal, which names the class with the right article.
 */
#include "binding/types.hpp"

#include <string>
#include <string_view>

#include "binding/args.hpp"
#include "binding/ref.hpp"

namespace kelvara::binding {

PyTypeObject* TypeCell::get() {
  // The acquire load pairs with the acq_rel exchange below, so a reader that finds a type sees it
  // fully built.
  if (PyObject* cached = type_.load(std::memory_order_acquire)) return reinterpret_cast<PyTypeObject*>(cached);
  PyObject* created = PyType_FromSpec(spec_);
  if (created == nullptr) {
    // The creation error is taken out first so it can become the cause of the RuntimeError that
    // replaces it.
    PyObject* cause = take_exception();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", display_name_);
    PyObject* exc = take_exception();
    PyException_SetCause(exc, cause);  // steals cause
    restore_exception(exc);
    return nullptr;
  }
  PyObject* expected = nullptr;
  // Two threads may both create the type. On failure compare_exchange writes the stored type into
  // `expected`, and that type is returned.
  if (!type_.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);  // another thread won; keep its type
    return reinterpret_cast<PyTypeObject*>(expected);
  }
  return reinterpret_cast<PyTypeObject*>(created);
}

PyObject* TypeCell::new_ref() {
  PyTypeObject* type = get();
  Py_XINCREF(type);
  return reinterpret_cast<PyObject*>(type);
}

bool TypeCell::check(PyObject* value, std::string_view name) {
  PyTypeObject* type = get();
  if (type == nullptr) return false;
  if (PyObject_TypeCheck(value, type)) return true;
  // Every class name starts with a capital; a vowel takes "an" (an `OnlineParams`).
  const bool vowel = std::string_view("AEIOU").find(display_name_[0]) != std::string_view::npos;
  const std::string expected = std::string(vowel ? "an `" : "a `") + display_name_ + "`";
  // The hint is appended only when the value is a dict and the class was given one; otherwise the
  // refusal gets an empty hint.
  const bool hinted = mapping_hint_ != nullptr && PyDict_Check(value);
  return wrong_type(name, value, expected, hinted ? mapping_hint_ : "");
}

PyObject* TypeCell::instance(PyObject* value, std::string_view param) {
  if (check(value, param)) return value;
  // instance() adds the parameter note that check() leaves out, so fields inside an argument do
  // not carry it.
  add_processing_note(param);
  return nullptr;
}

}  // namespace kelvara::binding
