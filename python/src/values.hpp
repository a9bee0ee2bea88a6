// Python values to JSON values and back, for training parameters and the
// configurations handed to Python as dicts.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "binding/python.hpp"

namespace kelvara::python {

// Converts the value given for parameter `key`; false with an exception set
// when it is refused (too large an integer, a non-finite float, an
// unsupported type) or its conversion raises.
bool to_value(std::string_view key, PyObject* value, nlohmann::json& out);

// A new Python object for a JSON value (objects become dicts in key order);
// null with an exception set on failure.
PyObject* to_python(const nlohmann::json& value);

}  // namespace kelvara::python
