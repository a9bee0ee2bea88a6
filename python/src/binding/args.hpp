// Fast-call argument handling by position or keyword, and the conversion
// helpers that name the parameter in a note when they fail.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "binding/python.hpp"

namespace kelvara::binding {

// The parameters of one function: names in signature order; the first
// `required` of them must be given.
struct Signature {
  const char* function;
  const char* const* names;
  std::size_t count;
  std::size_t required;
};

// Fills out[0..count) with borrowed references (null = not given). Returns
// false with the standard TypeError set on a missing, repeated, unexpected or
// surplus argument.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same for the tuple-and-dict calling convention (constructors).
bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N>
struct Args {
  std::array<PyObject*, N> values{};
  PyObject* operator[](std::size_t i) const { return values[i]; }
};

template <std::size_t N>
bool parse_args(const char* function, const std::array<const char*, N>& names, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args<N>& out) {
  return parse_args(Signature{function, names.data(), N, required}, args, nargs, kwnames, out.values.data());
}

template <std::size_t N>
bool parse_tuple_args(const char* function, const std::array<const char*, N>& names, std::size_t required,
                      PyObject* args, PyObject* kwargs, Args<N>& out) {
  return parse_tuple_args(Signature{function, names.data(), N, required}, args, kwargs, out.values.data());
}

// The type's __name__, or "object" when it cannot be read.
std::string type_name(PyObject* value);

// Adds "while processing '{param}'" to the pending exception's notes.
void add_processing_note(std::string_view param);

// Sets the conversion TypeError for `value` not being a `expected_type`;
// returns false. conversion_error also adds the parameter note.
bool type_error(PyObject* value, std::string_view expected_type);
bool conversion_error(PyObject* value, std::string_view expected_type, std::string_view param);

// An int, or any object with __index__, in 0 .. 2^64 - 1, or false with
// TypeError or OverflowError set (no note: for values inside a request mapping).
// Out of range, the OverflowError names the value as `name`: "`{name}` must
// be a non-negative integer below 2^64, got {value}".
bool u64_value(PyObject* value, std::string_view name, unsigned long long& out);

// The same conversion through __index__ alone (no int check first): a float
// fails with the interpreter's own TypeError.
bool index_u64(PyObject* value, std::string_view name, unsigned long long& out);

// For readers whose every refusal is a TypeError: a pending OverflowError
// becomes TypeError with the same text and the OverflowError as its cause;
// any other pending exception stays. Returns false.
bool overflow_as_type_error();

// Conversions of one argument; on failure they set the conversion error with
// the parameter note and return false.
bool to_string(PyObject* value, std::string_view param, std::string_view& out);
bool to_u64(PyObject* value, std::string_view param, unsigned long long& out);

// A float read from an exact float directly and from any other object through
// the interpreter's float conversion (ints and objects with __float__ pass).
bool to_float(PyObject* value, std::string_view param, double& out);

// A tuple of exactly two non-negative integers: TypeError for another type or
// a non-integer item, ValueError for another length, OverflowError for an
// item out of range (named `{param}[0]` or `{param}[1]`).
bool to_u64_pair(PyObject* value, std::string_view param, std::pair<unsigned long long, unsigned long long>& out);

}  // namespace kelvara::binding
