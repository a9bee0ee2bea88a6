// Owned Python references.
#pragma once

#include <utility>

#include "binding/python.hpp"

namespace kelvara::binding {

// Owns one strong reference (or none).
class Ref {
 public:
  Ref() = default;
  // Adopts a reference without increfing it; use it with calls that return new references.
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  // Copy-and-swap: `other` ends up holding the old object and drops it on leaving, which also
  // covers self-assignment.
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  // Hands the reference to the caller; this Ref then owns nothing and its destructor does nothing.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

}  // namespace kelvara::binding
