// `_kelvara.cv` and the fold makers `k_fold`, `forward_chaining` and
// `purged_forward`: cross-validation over explicit folds, and folds as pairs
// of int64 row-index arrays that `cv` takes back.
#pragma once

#include "binding/python.hpp"

namespace kelvara::python {

// The registration rows' makers: new function objects bound to `module`.
PyObject* make_cv_function(PyObject* module);
PyObject* make_k_fold_function(PyObject* module);
PyObject* make_forward_chaining_function(PyObject* module);
PyObject* make_purged_forward_function(PyObject* module);

}  // namespace kelvara::python
