/*
 * Implements the commit gate and the caller's wake-up channel. The worker's ask() moves a running
 * gate to AwaitingDecision and nudges the attached caller. The caller's loop alternates detached
 * 50 ms waits with signal checks and answers the gate. close() forces Abort so a worker still
 * asking is released before the join, and JoinOnExit gives up the GIL around the join when it
 * holds it.
 */
#include "binding/interruptible.hpp"

#include <chrono>

#include "binding/detach.hpp"

namespace kelvara::binding {

bool GateState::ask() {
  std::unique_lock lock(mutex_);
  if (phase_ == Phase::Running) {
    phase_ = Phase::AwaitingDecision;
    // The nudge ends the caller's current slice early, so the decision does not wait out the rest
    // of the 50 ms.
    if (caller_ != nullptr) caller_->nudge();
  }
  cv_.wait(lock, [&] { return phase_ == Phase::Commit || phase_ == Phase::Abort; });
  return phase_ == Phase::Commit;
}

void GateState::close() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Running || phase_ == Phase::AwaitingDecision) phase_ = Phase::Abort;
    caller_ = nullptr;
  }
  cv_.notify_all();
}

void GateState::attach(detail::Wakeup* caller) {
  std::lock_guard lock(mutex_);
  caller_ = caller;
}

namespace detail {

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

void Wakeup::nudge() {
  {
    std::lock_guard lock(mutex_);
    nudged_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::wait(std::chrono::milliseconds slice) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value, so a nudge alone yields false. nudged_ is cleared so
  // the next slice waits again.
  const bool done = cv_.wait_for(lock, slice, [&] { return done_ || nudged_; }) && done_;
  nudged_ = false;
  return done;
}

bool Wakeup::done() {
  std::lock_guard lock(mutex_);
  return done_;
}

void wait_for_worker(Wakeup& wakeup, RunControl& control) {
  using namespace std::chrono_literals;
  bool decided = false;
  while (!wakeup.done()) {
    {
      Detached detached;
      wakeup.wait(50ms);
    }
    if (decided) continue;
    // Also after the worker's last step: a signal that came before its end
    // was noticed still fails the call.
    if (PyErr_CheckSignals() < 0) {
      control.stop.store(true, std::memory_order_relaxed);
      control.failure.record_pending();
    }
    decided = control.gate.answer([&] { return control.should_stop(); });
  }
}

JoinOnExit::~JoinOnExit() {
  if (!worker_.joinable()) return;
  // Releasing the thread state lets a worker that is waiting to attach finish, instead of blocking
  // the join forever.
  PyThreadState* saved = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
  worker_.join();
  if (saved != nullptr) PyEval_RestoreThread(saved);
}

}  // namespace detail
}  // namespace kelvara::binding
