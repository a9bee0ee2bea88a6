// The first-error slot of a call whose work runs on other threads: the first
// Python exception recorded wins, later ones are dropped.
#pragma once

#include <mutex>
#include <utility>

#include "binding/attach.hpp"

namespace kelvara::binding {

class Failure {
 public:
  // Keeps `error` (an exception object) unless one is kept already. The lock
  // is held only to test and store: a dropped exception is released after it,
  // since releasing may run Python code.
  void record(SharedObject error) {
    if (!error) return;
    SharedObject dropped;
    std::lock_guard lock(mutex_);
    if (error_) {
      dropped = std::move(error);
    } else {
      error_ = std::move(error);
    }
  }

  // Records the pending exception of the attached thread, clearing it.
  void record_pending() { record(adopt(take_exception())); }

  bool failed() const {
    std::lock_guard lock(mutex_);
    return error_ != nullptr;
  }

  // The kept exception, emptying the slot.
  SharedObject take() {
    std::lock_guard lock(mutex_);
    return std::exchange(error_, nullptr);
  }

 private:
  mutable std::mutex mutex_;
  SharedObject error_;
};

}  // namespace kelvara::binding
