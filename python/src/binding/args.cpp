/*
 * Turns the arguments of a Python call into native values, and raises a refusal when one does not
 * fit. parse_tuple_args lays a tuple-and-dict call out as a vectorcall would and passes it to
 * parse_args, which puts each positional or keyword value into its signature slot as a borrowed
 * reference. The conversion helpers raise a TypeError through wrong_type, which describes the
 * value with shown. The to_* wrappers then use add_processing_note to add a note naming the
 * parameter. An integer out of range goes through out_of_range, with integer_text giving its
 * digits.
 */
#include "binding/args.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "binding/ref.hpp"
#include "error/suggest.hpp"
#include "errors.hpp"

namespace kelvara::binding {

bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // Every slot starts null so that the later steps can tell a parameter that was not given from
  // one that was.
  for (std::size_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  // PyVectorcall_NARGS masks off the flag bit that nargs may carry, leaving only the count of
  // positionals.
  const std::size_t npos = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (npos > sig.count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zu given)", sig.function, sig.count,
                 sig.count == 1 ? "" : "s", npos);
    return false;
  }
  // Positionals take the first npos slots in signature order. The keyword values follow them in
  // args, in kwnames order, which is why slot k's value is read from args[npos + k].
  for (std::size_t i = 0; i < npos; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* name = PyUnicode_AsUTF8(key);
      if (name == nullptr) return false;
      // sig.count marks "no such name"; the lookup is a linear scan of the signature's names.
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
        // When a signature name is near the misspelt one, it is offered as a hint; otherwise the
        // message has no suggestion.
        if (const auto near = error::closest_name(name, names, error::Edits::WithSwaps)) {
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'. Did you mean '%s'?",
                       sig.function, name, std::string(*near).c_str());
        } else {
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", sig.function, name);
        }
        return false;
      }
      // A slot that is already filled here was taken by a position, so the message reports that
      // position counted from 1.
      if (out[slot] != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)", sig.function, name,
                     slot + 1);
        return false;
      }
      out[slot] = args[npos + static_cast<std::size_t>(k)];
    }
  }
  // Only the first sig.required slots are checked, so required parameters must come first in
  // names; the remaining slots may stay null.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.function, sig.names[i], i + 1);
      return false;
    }
  }
  return true;
}

bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // Lay the arguments out as a vectorcall would: positionals, then keyword values.
  const Py_ssize_t npos = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  // flat holds borrowed references, which stay valid only while args and kwargs live, that is, for
  // the call.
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
      // PyTuple_SET_ITEM steals a reference, so each key is increfed first and the names tuple
      // owns its keys.
      Py_INCREF(key);
      PyTuple_SET_ITEM(names.get(), k, key);
      flat[static_cast<std::size_t>(npos + k)] = value;
      ++k;
    }
  }
  // names.get() is null when there were no keywords, and parse_args then skips the keyword pass.
  return parse_args(sig, flat.data(), npos, names.get(), out);
}

std::string type_name(PyObject* value) {
  // PyType_GetName returns a new reference, which Ref::steal takes over; on failure the error is
  // cleared so that a message can still be built around "object".
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return text;
}

void add_processing_note(std::string_view param) {
  // The pending exception is taken out while the note is built and put back afterwards; with no
  // pending exception there is nothing to annotate.
  PyObject* exc = take_exception();
  if (exc == nullptr) return;
  const std::string text = "while processing '" + std::string(param) + "'";
  Ref note = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (note) {
    // If add_note fails, its error is cleared and the original exception is restored without the
    // note.
    Ref res = Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
    if (!res) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  restore_exception(exc);
}

namespace {

// Longer texts of a shown value are cut to this many characters.
constexpr std::size_t kShownChars = 40;

// str() (or repr() when `quoted`) of the value, cut short; empty when it fails.
std::string text_of(PyObject* value, bool quoted) {
  Ref text = Ref::steal(quoted ? PyObject_Repr(value) : PyObject_Str(value));
  Py_ssize_t size = 0;
  const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  std::string out(data, static_cast<std::size_t>(size));
  // A 50-character text, for example, becomes its first 37 characters plus "...", which is exactly
  // 40.
  if (out.size() > kShownChars) out = out.substr(0, kShownChars - 3) + "...";
  return out;
}

// "{dtype} array of shape {shape}" of a NumPy array, read through its
// attributes; empty for anything else.
std::string array_text(PyObject* value, const std::string& type) {
  // Only a type whose name is exactly "ndarray" is described this way; any other value falls
  // through to the checks in shown.
  if (type != "ndarray") return {};
  Ref dtype = Ref::steal(PyObject_GetAttrString(value, "dtype"));
  // shape is read only when dtype succeeded, so one PyErr_Clear covers a failure of either.
  Ref shape = dtype ? Ref::steal(PyObject_GetAttrString(value, "shape")) : Ref();
  if (!shape) {
    PyErr_Clear();
    return {};
  }
  const std::string d = text_of(dtype.get(), false);
  const std::string s = text_of(shape.get(), false);
  if (d.empty() || s.empty()) return {};
  return d + " array of shape " + s;
}

}  // namespace

std::string shown(PyObject* value) {
  if (value == Py_None) return "None";
  const std::string type = type_name(value);
  // Arrays are tried before the number check because NumPy arrays also have number methods.
  if (std::string array = array_text(value, type); !array.empty()) return array;
  if (PyTuple_Check(value)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(value);
    return type + " of " + std::to_string(n) + (n == 1 ? " item" : " items");
  }
  // A str is shown by its repr (quoted, "str 'x'") and a number by its str ("float 3.0"); a bool
  // passes as a number.
  const bool text = PyUnicode_Check(value) != 0;
  if (!text && !PyNumber_Check(value)) return type;
  const std::string v = text_of(value, text);
  return v.empty() ? type : type + " " + v;
}

bool wrong_type_of(std::string_view subject, PyObject* value, std::string_view expected, std::string_view hint) {
  std::string message = std::string(subject) + " must be " + std::string(expected) + ", got " + shown(value);
  if (!hint.empty()) message += ": " + std::string(hint);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool wrong_type(std::string_view name, PyObject* value, std::string_view expected, std::string_view hint) {
  return wrong_type_of("`" + std::string(name) + "`", value, expected, hint);
}

bool wrong_length(std::string_view name, PyObject* tuple, std::string_view expected) {
  const std::string message = "`" + std::string(name) + "` must be " + std::string(expected) + ", got " + shown(tuple);
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

bool conversion_error(PyObject* value, std::string_view expected, std::string_view param) {
  wrong_type(param, value, expected);
  add_processing_note(param);
  return false;
}

bool u64_value(PyObject* value, std::string_view name, unsigned long long& out) {
  // Any integer-like object (NumPy's integer scalars among them); floats
  // and NumPy's bool have no __index__.
  if (!PyIndex_Check(value)) return wrong_type(name, value, "an integer");
  // PyNumber_Index yields an exact int, which the unsigned conversion below can read.
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) {
    // NumPy's arrays have __index__ but refuse all but a zero-dimensional
    // integer array, in words that name neither the argument nor what it takes.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return wrong_type(name, value, "an integer");
  }
  out = PyLong_AsUnsignedLongLong(index.get());
  // -1 is both a valid result (2^64 - 1) and the error marker, so only PyErr_Occurred tells them
  // apart.
  if (!(out == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return true;
  // Errors other than overflow, such as running out of memory, are passed on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  // The interpreter's text ("can't convert negative int to unsigned") names
  // neither the argument nor the range, and its class is not the one the
  // module raises for a value out of range.
  PyErr_Clear();
  // The message shows the converted integer, so -3 gives "... got -3".
  return out_of_range(name, integer_text(index.get()));
}

std::string integer_text(PyObject* integer) {
  Ref text = Ref::steal(PyObject_Str(integer));
  const char* digits = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (digits != nullptr) return digits;
  // Past the interpreter's limit on digits converted to text.
  PyErr_Clear();
  // Only the sign is needed: overflow is -1 or +1 beyond the range of long long, and otherwise the
  // sign of n decides.
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(integer, &overflow);
  const bool negative = overflow != 0 ? overflow < 0 : n < 0;
  return negative ? "a negative integer too long to show" : "an integer too long to show";
}

bool out_of_range(std::string_view name, std::string_view value) {
  python::raise(python::refuse("`" + std::string(name) + "` must be a non-negative integer below 2^64, got " +
                               std::string(value)));
  return false;
}

bool u64_value(PyObject* value, std::string_view name, std::uint64_t& out) {
  unsigned long long v = 0;
  // Goes through unsigned long long, since std::uint64_t may be a distinct type from it.
  if (!u64_value(value, name, v)) return false;
  out = v;
  return true;
}

bool str_value(PyObject* value, std::string_view name, std::string& out) {
  if (!PyUnicode_Check(value)) return wrong_type(name, value, "a str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  // A failed UTF-8 encoding leaves the interpreter's own exception set rather than a wrong_type
  // refusal.
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_string(PyObject* value, std::string_view param, std::string_view& out) {
  if (!PyUnicode_Check(value)) return conversion_error(value, "a str", param);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    add_processing_note(param);
    return false;
  }
  // The view points into the str's cached UTF-8 buffer, so it is valid only while that str object
  // lives.
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool to_u64(PyObject* value, std::string_view param, unsigned long long& out) {
  if (u64_value(value, param, out)) return true;
  add_processing_note(param);
  return false;
}

bool is_number(PyObject* value) {
  const PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  // With neither nb_float nor nb_index, float conversion cannot work, so the value is refused.
  if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) return false;
  // A non-sequence with number methods counts as one number. A sequence counts as one only when
  // taking its length fails, as it does for a zero-dimensional array.
  if (!PySequence_Check(value)) return true;
  if (PyObject_Length(value) >= 0) return false;
  PyErr_Clear();  // no length: a zero-dimensional array
  return true;
}

bool float_value(PyObject* value, std::string_view name, double& out) {
  // An exact float is read directly, with no type check and no conversion call.
  if (PyFloat_CheckExact(value)) {
    out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  if (!is_number(value)) return wrong_type(name, value, "a number");
  out = PyFloat_AsDouble(value);
  // As with integers, -1.0 is a legitimate value, so the pending error decides.
  return !(out == -1.0 && PyErr_Occurred());
}

bool to_float(PyObject* value, std::string_view param, double& out) {
  if (float_value(value, param, out)) return true;
  add_processing_note(param);
  return false;
}

bool to_u64_pair(PyObject* value, std::string_view param, std::pair<unsigned long long, unsigned long long>& out) {
  constexpr std::string_view expected = "a tuple of two integers";
  if (!PyTuple_Check(value)) return conversion_error(value, expected, param);
  if (PyTuple_GET_SIZE(value) != 2) {
    wrong_length(param, value, expected);
    add_processing_note(param);
    return false;
  }
  // Each item is named "{param}[0]" or "{param}[1]" so that the refusal points at the item, while
  // the note still names the whole parameter.
  const std::string name(param);
  // The && stops at the first failing item, so the second is not read once the first is refused.
  if (u64_value(PyTuple_GET_ITEM(value, 0), name + "[0]", out.first) &&
      u64_value(PyTuple_GET_ITEM(value, 1), name + "[1]", out.second)) {
    return true;
  }
  add_processing_note(param);
  return false;
}

}  // namespace kelvara::binding
