// Includes the NumPy C API the one way every file of the module must: one
// shared API table (filled lazily by codec.cpp, which defines
// KELVARA_NUMPY_API_OWNER), so no file calls import_array itself.
#pragma once

#include "binding/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL KELVARA_NUMPY_ARRAY_API
#ifndef KELVARA_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
