// Runs native work with the calling thread detached from the interpreter.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <utility>

#include "binding/python.hpp"

namespace kelvara::binding {

// Detaches for the life of the object.
class Detached {
 public:
  Detached() : state_(PyEval_SaveThread()) {}
  ~Detached() { PyEval_RestoreThread(state_); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
};

// Runs fn detached. A C++ exception thrown by fn is carried across the
// reattach and rethrown attached, where `guarded` turns it into the
// internal-fault exception.
template <class Fn>
auto detached(Fn&& fn) -> decltype(fn()) {
  std::exception_ptr thrown;
  {
    Detached d;
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        return;
      } else {
        return fn();
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  std::rethrow_exception(thrown);
}

}  // namespace kelvara::binding
