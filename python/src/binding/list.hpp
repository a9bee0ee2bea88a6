// Python lists built from native ranges.
#pragma once

#include <cstddef>
#include <iterator>

#include "binding/python.hpp"
#include "binding/ref.hpp"

namespace kelvara::binding {

// A new list of item(v) for each v of `values` (item returns a new reference
// or null); null with the exception set when an item fails.
template <class Range, class Item>
PyObject* list_of(const Range& values, Item&& item) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& v : values) {
    PyObject* element = item(v);
    if (element == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, element);
  }
  return list.release();
}

}  // namespace kelvara::binding
