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
  // `mapping_hint`, when given, follows the refusal of a dict passed where an
  // instance belongs (for the classes built from one).
  TypeCell(PyType_Spec* spec, const char* display_name, const char* mapping_hint = nullptr)
      : spec_(spec), display_name_(display_name), mapping_hint_(mapping_hint) {}
  PyTypeObject* get();
  // A new reference to the class (what a registration row adds), or null.
  PyObject* new_ref();
  // `value` when it is an instance of the class, else null with the
  // refusal "`{param}` must be a `{class}`, got ..." noting `param` set.
  PyObject* instance(PyObject* value, std::string_view param);
  // The same check without the note, for a field named `name` inside an
  // argument; false with the refusal set.
  bool check(PyObject* value, std::string_view name);

 private:
  PyType_Spec* spec_;
  const char* display_name_;
  const char* mapping_hint_;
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
