// Heap types from specs, cached once per process, and the object layout of a
// class that wraps one native value.
#pragma once

#include <atomic>
#include <new>
#include <string_view>
#include <utility>

#include "binding/python.hpp"

namespace kelvara::binding {

// Flags every class shares: immutable, not subclassable, no instance dict.
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
// Classes without a constructor also refuse instantiation from Python.
inline constexpr unsigned long kNoConstructorFlags = kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// A type object created from its spec on first need and kept for the life of
// the process. get() returns a borrowed reference, or null with
// RuntimeError("An error occurred while initializing class X") set and the
// underlying error as its cause.
class TypeCell {
 public:
  TypeCell(PyType_Spec* spec, const char* display_name) : spec_(spec), display_name_(display_name) {}
  PyTypeObject* get();
  // A new reference to the class (what a registration row adds), or null.
  PyObject* new_ref();
  // `value` when it is an instance of the class, else null with the
  // conversion TypeError (expecting the class's name, noting `param`) set.
  PyObject* instance(PyObject* value, std::string_view param);

 private:
  PyType_Spec* spec_;
  const char* display_name_;
  std::atomic<PyObject*> type_{nullptr};
};

// An instance that owns one native value.
template <class T>
struct Boxed {
  PyObject_HEAD
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }

  // Allocates an instance of `type` holding `v`; null with an exception set on failure.
  static PyObject* create(PyTypeObject* type, T v) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (reinterpret_cast<Boxed*>(self)->storage) T(std::move(v));
    return self;
  }

  static T& of(PyObject* self) { return reinterpret_cast<Boxed*>(self)->value(); }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Boxed*>(self)->value().~T();
    type->tp_free(self);
    Py_DECREF(type);  // heap types own a reference from each instance
  }
};

}  // namespace kelvara::binding
