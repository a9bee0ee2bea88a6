#include "binding/args.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "binding/ref.hpp"
#include "error/suggest.hpp"

namespace kelvara::binding {

bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (std::size_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  const std::size_t npos = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (npos > sig.count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zu given)", sig.function, sig.count,
                 sig.count == 1 ? "" : "s", npos);
    return false;
  }
  for (std::size_t i = 0; i < npos; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* name = PyUnicode_AsUTF8(key);
      if (name == nullptr) return false;
      std::size_t slot = sig.count;
      for (std::size_t i = 0; i < sig.count; ++i) {
        if (std::string_view(sig.names[i]) == name) {
          slot = i;
          break;
        }
      }
      if (slot == sig.count) {
        // A misspelt keyword gets the interpreter's own hint.
        const std::vector<std::string_view> names(sig.names, sig.names + sig.count);
        if (const auto near = error::closest_name(name, names, error::Edits::WithSwaps)) {
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'. Did you mean '%s'?",
                       sig.function, name, std::string(*near).c_str());
        } else {
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", sig.function, name);
        }
        return false;
      }
      if (out[slot] != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)", sig.function,
                     name, slot + 1);
        return false;
      }
      out[slot] = args[npos + static_cast<std::size_t>(k)];
    }
  }
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.function, sig.names[i],
                   i + 1);
      return false;
    }
  }
  return true;
}

bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // Lay the arguments out as a vectorcall would: positionals, then keyword values.
  const Py_ssize_t npos = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  std::vector<PyObject*> flat(static_cast<std::size_t>(npos + nkw));
  for (Py_ssize_t i = 0; i < npos; ++i) flat[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  Ref names;
  if (nkw > 0) {
    names = Ref::steal(PyTuple_New(nkw));
    if (!names) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key = nullptr, *value = nullptr;
    // The dict is the call's own, so no other thread can change it.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(names.get(), k, key);
      flat[static_cast<std::size_t>(npos + k)] = value;
      ++k;
    }
  }
  return parse_args(sig, flat.data(), npos, names.get(), out);
}

std::string type_name(PyObject* value) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return text;
}

void add_processing_note(std::string_view param) {
  PyObject* exc = take_exception();
  if (exc == nullptr) return;
  const std::string text = "while processing '" + std::string(param) + "'";
  Ref note = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (note) {
    Ref res = Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
    if (!res) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  restore_exception(exc);
}

bool type_error(PyObject* value, std::string_view expected_type) {
  const std::string expected(expected_type);
  const std::string message = value == Py_None
                                  ? "'None' is not an instance of '" + expected + "'"
                                  : "'" + std::string(Py_TYPE(value)->tp_name) + "' object is not an instance of '" +
                                        expected + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool conversion_error(PyObject* value, std::string_view expected_type, std::string_view param) {
  type_error(value, expected_type);
  add_processing_note(param);
  return false;
}

bool u64_value(PyObject* value, std::string_view name, unsigned long long& out) {
  // Any integer-like object (NumPy's integer scalars among them); floats
  // and NumPy's bool have no __index__.
  if (!PyLong_Check(value) && !PyIndex_Check(value)) return type_error(value, "int");
  return index_u64(value, name, out);
}

bool index_u64(PyObject* value, std::string_view name, unsigned long long& out) {
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return false;
  out = PyLong_AsUnsignedLongLong(index.get());
  if (!(out == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return true;
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  // The interpreter's text ("can't convert negative int to unsigned") names
  // neither the argument nor the range.
  PyErr_Clear();
  Ref text = Ref::steal(PyObject_Str(index.get()));
  const char* digits = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  std::string shown;
  if (digits != nullptr) {
    shown = digits;
  } else {
    // Past the interpreter's limit on digits converted to text.
    PyErr_Clear();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    const bool negative = overflow != 0 ? overflow < 0 : v < 0;
    shown = negative ? "a negative integer too long to show" : "an integer too long to show";
  }
  const std::string message =
      "`" + std::string(name) + "` must be a non-negative integer below 2^64, got " + shown;
  PyErr_SetString(PyExc_OverflowError, message.c_str());
  return false;
}

bool overflow_as_type_error() {
  PyObject* cause = take_exception();
  if (cause == nullptr) return false;
  if (!PyErr_GivenExceptionMatches(cause, PyExc_OverflowError)) {
    restore_exception(cause);
    return false;
  }
  Ref text = Ref::steal(PyObject_Str(cause));
  if (!text) {
    Py_DECREF(cause);
    return false;
  }
  PyErr_SetObject(PyExc_TypeError, text.get());
  PyObject* exc = take_exception();
  PyException_SetCause(exc, cause);  // steals cause
  restore_exception(exc);
  return false;
}

bool to_string(PyObject* value, std::string_view param, std::string_view& out) {
  if (!PyUnicode_Check(value)) return conversion_error(value, "str", param);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    add_processing_note(param);
    return false;
  }
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool to_u64(PyObject* value, std::string_view param, unsigned long long& out) {
  if (u64_value(value, param, out)) return true;
  add_processing_note(param);
  return false;
}

bool to_float(PyObject* value, std::string_view param, double& out) {
  if (PyFloat_CheckExact(value)) {
    out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  out = PyFloat_AsDouble(value);
  if (out == -1.0 && PyErr_Occurred()) {
    add_processing_note(param);
    return false;
  }
  return true;
}

bool to_u64_pair(PyObject* value, std::string_view param, std::pair<unsigned long long, unsigned long long>& out) {
  if (!PyTuple_Check(value)) return conversion_error(value, "tuple", param);
  if (PyTuple_GET_SIZE(value) != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(value));
    add_processing_note(param);
    return false;
  }
  const std::string name(param);
  if (u64_value(PyTuple_GET_ITEM(value, 0), name + "[0]", out.first) &&
      u64_value(PyTuple_GET_ITEM(value, 1), name + "[1]", out.second)) {
    return true;
  }
  add_processing_note(param);
  return false;
}

}  // namespace kelvara::binding
