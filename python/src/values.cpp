/*
 * Converts parameter values from Python to nlohmann JSON and back. `convert` dispatches on the
 * value's kind and recurses through `sequence` for lists and tuples, or through a `tolist` result
 * for other objects, one level deeper each time and capped by config::kMaxJsonDepth. `to_python`
 * goes the other way through `build`, whose arrays and objects call `to_python` again for each
 * item, so Python's recursion limit bounds that nesting.
 */
#include "values.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "binding/args.hpp"
#include "binding/list.hpp"
#include "binding/ref.hpp"
#include "config/json_text.hpp"
#include "error/number.hpp"
#include "errors.hpp"

namespace kelvara::python {
namespace {

using binding::Ref;
using binding::type_name;
using Json = nlohmann::json;

bool refused(std::string message) {
  raise(refuse(std::move(message)));
  return false;
}

// Tries signed 64 bits, then unsigned 64 bits for positives past them, then double: 2**63 becomes
// the unsigned 9223372036854775808, 2**64 a double, and -2**63 - 1 skips the unsigned step and
// becomes a double too.
bool integer(std::string_view key, PyObject* value, Json& out) {
  int overflow = 0;
  const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    // -1 is also a valid result, so only a pending exception marks a failure.
    if (signed_value == -1 && PyErr_Occurred()) return false;
    out = static_cast<std::int64_t>(signed_value);
    return true;
  }
  if (overflow > 0) {
    const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(value);
    if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out = static_cast<std::uint64_t>(unsigned_value);
      return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
  }
  // Past 64 bits an integer is the float it is: a number key takes it or
  // refuses it by its range, any other key refuses it by kind.
  const double as_float = PyLong_AsDouble(value);
  if (!(as_float == -1.0 && PyErr_Occurred())) {
    out = as_float;
    return true;
  }
  // Only overflow past the double range is turned into the refusal below; any other error stays
  // set.
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  PyErr_Clear();
  return refused(fmt::format("parameter `{}`: {} is past the largest number a parameter takes", key,
                             binding::integer_text(value)));
}

bool convert(std::string_view key, PyObject* value, Json& out, std::size_t depth);

// `items` is always a tuple here; elements are converted one level deeper, and the first failure
// returns false with `out` partly filled.
bool sequence(std::string_view key, PyObject* items, Json& out, std::size_t depth) {
  out = Json::array();
  const Py_ssize_t n = PyTuple_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Json element;
    if (!convert(key, PyTuple_GET_ITEM(items, i), element, depth + 1)) return false;
    out.push_back(std::move(element));
  }
  return true;
}

// Values nest no deeper than a JSON text may (later steps walk them
// recursively); a list that holds itself ends here too.
bool convert(std::string_view key, PyObject* value, Json& out, std::size_t depth) {
  // Depth counts from 0 at to_value, so a value nested exactly kMaxJsonDepth levels below the top
  // is still taken.
  if (depth > config::kMaxJsonDepth) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while converting a parameter value");
    return false;
  }
  if (value == Py_None) {
    out = nullptr;
    return true;
  }
  // Checked before PyLong_Check, since bool is an int subclass and True would otherwise become the
  // integer 1.
  if (PyBool_Check(value)) {
    out = value == Py_True;
    return true;
  }
  if (PyLong_Check(value)) return integer(key, value, out);
  if (PyFloat_Check(value)) {
    const double v = PyFloat_AS_DOUBLE(value);
    // NaN and infinities have no JSON form, so they are refused here with the key named.
    if (!std::isfinite(v)) {
      return refused(fmt::format("parameter `{}` must be finite, got {}", key, error::format_number(v)));
    }
    out = v;
    return true;
  }
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) return false;
    out = std::string(data, static_cast<std::size_t>(size));
    return true;
  }
  if (PyList_Check(value) || PyTuple_Check(value)) {
    // A tuple snapshot of a list: another thread may change the list meanwhile.
    Ref items = PyTuple_Check(value) ? Ref::borrow(value) : Ref::steal(PyList_AsTuple(value));
    if (!items) return false;
    return sequence(key, items.get(), out, depth);
  }
  // Objects with a `tolist` method, such as NumPy arrays and scalars, are converted through its
  // result; a missing attribute falls through to the type error, and any other lookup error
  // propagates.
  Ref tolist = Ref::steal(PyObject_GetAttrString(value, "tolist"));
  if (!tolist) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  } else {
    Ref listed = Ref::steal(PyObject_CallNoArgs(tolist.get()));
    if (!listed) return false;
    // A `tolist` returning the object itself would recurse without end, so that case falls through
    // to the unsupported-type error.
    if (listed.get() != value) return convert(key, listed.get(), out, depth + 1);
  }
  const std::string message = fmt::format("parameter `{}` has unsupported type {}", key, type_name(value));
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

PyObject* build(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: Py_RETURN_NONE;
    case Json::value_t::boolean: return PyBool_FromLong(value.get<bool>());
    // Unsigned and signed integers map back to their own C type, so values above 2**63 - 1 survive
    // the round trip.
    case Json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return PyLong_FromLongLong(value.get<std::int64_t>());
    case Json::value_t::number_float: return PyFloat_FromDouble(value.get<double>());
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case Json::value_t::array: return binding::list_of(value, [](const Json& item) { return to_python(item); });
    case Json::value_t::object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, item] : value.items()) {
        Ref k = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        Ref v = Ref::steal(to_python(item));
        // On the first failure the partial dict is released by its Ref and the failing call's
        // exception stays set.
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    default: PyErr_SetString(PyExc_ValueError, "a JSON value of no Python form"); return nullptr;
  }
}

}  // namespace

bool to_value(std::string_view key, PyObject* value, Json& out) { return convert(key, value, out, 0); }

PyObject* to_python(const Json& value) {
  // Nonzero with RecursionError set once Python's recursion limit is reached; otherwise the leave
  // call below balances it whether or not build succeeds.
  if (Py_EnterRecursiveCall(" while converting a JSON value")) return nullptr;
  PyObject* out = build(value);
  Py_LeaveRecursiveCall();
  return out;
}

}  // namespace kelvara::python
