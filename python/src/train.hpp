// `_kelvara.train(request)`: a training run on a worker thread that the
// calling Python thread can interrupt.
#pragma once

#include "binding/python.hpp"

namespace kelvara::python {

// The registration row's maker: a new function object bound to `module`.
PyObject* make_train_function(PyObject* module);

}  // namespace kelvara::python
