// Fast-call argument handling by position or keyword, the conversion helpers
// that name the parameter in a note when they fail, and the refusals of a
// value of the wrong type or range, in the names the caller wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// A value as a refusal shows it: "None"; a number, bool or str by its type
// and value ("float 3.0", "str 'x'"), cut short when long; a NumPy array by
// element type and shape ("float64 array of shape (3,)"); a tuple by its
// length ("tuple of 3 items"); anything else by its type alone.
std::string shown(PyObject* value);

// Every refusal of a value of the wrong type: TypeError "`{name}` must be
// {expected}, got {shown value}", then ": {hint}" when a hint is given. The
// name is the argument, or the field as the caller wrote it
// (`early_stopping.rounds`, `evals[0]`). wrong_type_of takes the subject
// whole ("the result of `obj`"). Both return false.
bool wrong_type(std::string_view name, PyObject* value, std::string_view expected, std::string_view hint = {});
bool wrong_type_of(std::string_view subject, PyObject* value, std::string_view expected, std::string_view hint = {});

// A tuple of the wrong length: ValueError "`{name}` must be {expected}, got
// tuple of {n} items"; returns false.
bool wrong_length(std::string_view name, PyObject* tuple, std::string_view expected);

// wrong_type for an argument, with the note naming it.
bool conversion_error(PyObject* value, std::string_view expected, std::string_view param);

// An int, or any object with __index__, in 0 .. 2^64 - 1 (no note: for
// values inside a request mapping). Another type is wrong_type's TypeError
// "`{name}` must be an integer, got ..."; an integer out of range is
// refused as KelvaraError "`{name}` must be a non-negative integer below
// 2^64, got {value}", the exception every entry point raises for an integer
// out of range. False with the exception set.
bool u64_value(PyObject* value, std::string_view name, unsigned long long& out);
bool u64_value(PyObject* value, std::string_view name, std::uint64_t& out);

// The decimal digits of a Python integer, or, past the interpreter's limit on
// digits converted to text, "a (negative) integer too long to show".
std::string integer_text(PyObject* integer);

// That range refusal of the integer shown as `value`; returns false.
bool out_of_range(std::string_view name, std::string_view value);

// A str's UTF-8 text, or false with the refusal "`{name}` must be a str"
// set (no note).
bool str_value(PyObject* value, std::string_view name, std::string& out);

// Conversions of one argument; on failure they set the refusal with the
// parameter note and return false.
bool to_string(PyObject* value, std::string_view param, std::string_view& out);
bool to_u64(PyObject* value, std::string_view param, unsigned long long& out);

// One number: an object with a float or integer conversion that holds no
// several values (NumPy's arrays convert only when they hold one value, a
// sized one is refused whatever it holds; a zero-dimensional one passes).
bool is_number(PyObject* value);

// A float read from an exact float directly and from any other object through
// the interpreter's float conversion (ints and objects with __float__ pass).
// A value that is no number (is_number) is wrong_type's TypeError "must be a
// number". float_value adds no note (a field inside an argument).
bool to_float(PyObject* value, std::string_view param, double& out);
bool float_value(PyObject* value, std::string_view name, double& out);

// A tuple of exactly two non-negative integers: TypeError for another type or
// a non-integer item, ValueError for another length, the range refusal for
// an item out of range (named `{param}[0]` or `{param}[1]`).
bool to_u64_pair(PyObject* value, std::string_view param, std::pair<unsigned long long, unsigned long long>& out);

}  // namespace kelvara::binding
