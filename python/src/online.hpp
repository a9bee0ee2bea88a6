// `_kelvara.OnlineModel` and `_kelvara.OnlineParams`: a model kept with its
// training data and updated in place by added and deleted rows, and its
// update mode.
#pragma once

#include <memory>

#include "binding/python.hpp"
#include "binding/types.hpp"
#include "online_state.hpp"

namespace kelvara::python {

// The layout of a `_kelvara.OnlineModel` instance and its type's name (the
// test-support module reaches the state through them).
using OnlineBox = binding::Boxed<std::unique_ptr<online::State>>;
inline constexpr const char* kOnlineModelTypeName = "kelvara._kelvara.OnlineModel";

// Registration rows: new references to the classes.
PyObject* make_online_model_class(PyObject* module);
PyObject* make_online_params_class(PyObject* module);

}  // namespace kelvara::python
