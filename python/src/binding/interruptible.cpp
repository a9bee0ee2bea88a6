#include "binding/interruptible.hpp"

#include <chrono>

#include "binding/detach.hpp"

namespace kelvara::binding::detail {

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::wait(std::chrono::milliseconds slice) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, slice, [&] { return done_; });
}

bool Wakeup::done() {
  std::lock_guard lock(mutex_);
  return done_;
}

void wait_for_worker(Wakeup& wakeup, RunControl& control) {
  using namespace std::chrono_literals;
  while (!wakeup.done()) {
    {
      Detached detached;
      wakeup.wait(50ms);
    }
    // Also after the worker's last step: a signal that came before its end
    // was noticed still fails the call.
    if (PyErr_CheckSignals() < 0) {
      control.stop.store(true, std::memory_order_relaxed);
      control.failure.record_pending();
    }
  }
}

JoinOnExit::~JoinOnExit() {
  if (!worker_.joinable()) return;
  PyThreadState* saved = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
  worker_.join();
  if (saved != nullptr) PyEval_RestoreThread(saved);
}

}  // namespace kelvara::binding::detail
