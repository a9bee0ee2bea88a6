// Test and benchmark helpers of `kelvara._support` that build models in
// native code and hand them to Python as native model bytes.
#pragma once

#include "binding/python.hpp"

namespace kelvara::model {
class BoostedModel;
}

namespace kelvara::python::support {

// The model framed and sealed as the native binary format, as a new bytes
// object; null with the mapped error set. Nothing is checked.
PyObject* native_bytes(const model::BoostedModel& model);

// model_bytes(spec): the native bytes of a small hand-built model (see models.cpp).
PyObject* model_bytes(PyObject* module, PyObject* spec);

// xgboost_json_model(text): the native bytes of the trees, objective and
// intercepts of an XGBoost JSON learner document (gbtree only).
PyObject* xgboost_json_model(PyObject* module, PyObject* text);

}  // namespace kelvara::python::support
