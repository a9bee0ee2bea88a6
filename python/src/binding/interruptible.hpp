// Native work on a dedicated worker thread while the calling Python thread
// waits in short slices detached from the interpreter, so other Python
// threads run and a pending signal (Ctrl-C) stops the work between steps.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "binding/failure.hpp"
#include "binding/fault.hpp"
#include "binding/python.hpp"

namespace kelvara::binding {

namespace detail {
class Wakeup;
}  // namespace detail

// The commit gate: a worker whose work is done asks the caller whether to
// apply it, and the caller answers only after its next signal check, so a
// Ctrl-C that comes while the last step runs or while the worker waits
// aborts the work before anything changes. A call that never asks stays
// `Running` throughout.
enum class Phase : std::uint8_t { Abort, Commit, Running, AwaitingDecision };

class GateState {
 public:
  // Worker: asks for the decision, wakes the caller and waits for it; true
  // for Commit. A gate closed by a caller that left answers Abort.
  bool ask();
  // Caller, after its signal check: when a decision is asked, gives Abort if
  // `should_abort()` (read under the gate's lock), else Commit. True once a
  // decision has been given in this call.
  template <class ShouldAbort>
  bool answer(ShouldAbort&& should_abort) {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Running) return false;
    if (phase_ == Phase::AwaitingDecision) {
      phase_ = should_abort() ? Phase::Abort : Phase::Commit;
      cv_.notify_all();
    }
    return true;
  }
  // Caller, leaving on any path: a worker still asking, or asking later,
  // gets Abort.
  void close();
  // Names the caller to wake when the worker asks (set by `interruptible`).
  void attach(detail::Wakeup* caller);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Phase phase_ = Phase::Running;
  detail::Wakeup* caller_ = nullptr;  // the waiting caller of the current call
};

// What the caller and the worker of one call share. Only the caller sets
// `stop` (on a signal, whose exception goes to `failure`); the worker's
// callbacks read it and record their own exceptions in `failure`.
struct RunControl {
  Failure failure;
  std::atomic<bool> stop{false};
  GateState gate;

  bool should_stop() const { return stop.load(std::memory_order_relaxed) || failure.failed(); }
};

namespace detail {

// Lets the worker end the caller's current wait at once.
class Wakeup {
 public:
  void notify();
  // Ends the caller's current wait without ending the call (the worker asks
  // at the commit gate).
  void nudge();
  // Waits until notified or nudged, or for `slice`; true once notified.
  bool wait(std::chrono::milliseconds slice);
  bool done();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool nudged_ = false;
};

// Closes the call's gate when the caller leaves, before the worker is joined.
class CloseGate {
 public:
  explicit CloseGate(GateState& gate) : gate_(gate) {}
  ~CloseGate() { gate_.close(); }
  CloseGate(const CloseGate&) = delete;
  CloseGate& operator=(const CloseGate&) = delete;

 private:
  GateState& gate_;
};

// The caller's side: until the worker has ended, detach, park for at most
// 50 ms, reattach and check for signals; a signal handler's exception stops
// the run and is recorded. Then a decision the worker asks for is given;
// once given, signals stay pending until the call returns.
void wait_for_worker(Wakeup& wakeup, RunControl& control);

// Joins the worker on every path out of the caller's frame (unwinding
// included), detached, so that a worker waiting to attach can finish: it never
// outlives what it borrows from that frame.
class JoinOnExit {
 public:
  explicit JoinOnExit(std::thread& worker) : worker_(worker) {}
  ~JoinOnExit();
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;

 private:
  std::thread& worker_;
};

}  // namespace detail

// Runs body() on a new thread and waits for it interruptibly. Returns the
// body's value, or nothing with the exception set: the internal fault when
// the thread cannot start or the body throws ("the training thread
// panicked"), else the first error recorded in `control` (the worker's value
// is then dropped). The body must not touch Python objects except attached.
template <class Body>
auto interruptible(RunControl& control, Body&& body) -> std::optional<std::invoke_result_t<Body&>> {
  using Value = std::invoke_result_t<Body&>;
  std::optional<Value> value;
  bool faulted = false;
  detail::Wakeup wakeup;
  control.gate.attach(&wakeup);
  std::thread worker;
  try {
    worker = std::thread([&] {
      try {
        value.emplace(body());
      } catch (abi::__forced_unwind&) {
        faulted = true;
        wakeup.notify();
        throw;
      } catch (...) {
        faulted = true;
      }
      // Nothing of the body is left: the caller may go on at once.
      wakeup.notify();
    });
  } catch (const std::system_error& e) {
    control.gate.close();
    raise_fault(std::string("failed to spawn thread: ") + e.what());
    return std::nullopt;
  }
  {
    // Joining a thread started here and not yet joined cannot fail. The gate
    // closes first, so a worker waiting at it is not joined forever.
    detail::JoinOnExit joined(worker);
    detail::CloseGate closed(control.gate);
    detail::wait_for_worker(wakeup, control);
  }
  SharedObject recorded = control.failure.take();
  if (faulted) {
    raise_fault("the training thread panicked");
    return std::nullopt;
  }
  if (recorded) {
    restore_exception(Py_NewRef(recorded.get()));
    return std::nullopt;
  }
  return value;
}

}  // namespace kelvara::binding
