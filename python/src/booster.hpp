// `_kelvara.Booster`: the Python face of one trained model, shared read-only.
#pragma once

#include <memory>
#include <string_view>

#include "binding/python.hpp"
#include "model/model.hpp"

namespace kelvara::python {

// The one state of a Booster: a shared handle to an immutable model. Objects
// built from a Booster (conformal values) keep their own handle.
using ModelHandle = std::shared_ptr<const model::BoostedModel>;

// The class object (borrowed), created on first need; null with an exception set.
PyTypeObject* booster_type();

// A new `_kelvara.Booster` holding `model`; null with an exception set (the
// handle is released then).
PyObject* wrap_booster(ModelHandle model);
PyObject* wrap_booster(model::BoostedModel model);

// The handle inside a `_kelvara.Booster` argument, or null with the
// refusal "`{param}` must be a `Booster`, got ..." (noting `param`) set.
const ModelHandle* to_booster(PyObject* value, std::string_view param);

// The same for a field `name` inside an argument, without the note.
const ModelHandle* booster_value(PyObject* value, std::string_view name);

// The registration row's maker: a new reference to the class.
PyObject* make_booster_class(PyObject* module);

}  // namespace kelvara::python
