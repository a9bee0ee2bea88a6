// Native work on a dedicated worker thread while the calling Python thread
// waits in short slices detached from the interpreter, so other Python
// threads run and a pending signal (Ctrl-C) stops the work between steps.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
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

// What the caller and the worker of one call share. Only the caller sets
// `stop` (on a signal, whose exception goes to `failure`); the worker's
// callbacks read it and record their own exceptions in `failure`.
struct RunControl {
  Failure failure;
  std::atomic<bool> stop{false};

  bool should_stop() const { return stop.load(std::memory_order_relaxed) || failure.failed(); }
};

namespace detail {

// Lets the worker end the caller's current wait at once.
class Wakeup {
 public:
  void notify();
  // Waits until notified or for `slice`; true once notified.
  bool wait(std::chrono::milliseconds slice);
  bool done();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The caller's side: until the worker has ended, detach, park for at most
// 50 ms, reattach and check for signals; a signal handler's exception stops
// the run and is recorded.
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
    raise_fault(std::string("failed to spawn thread: ") + e.what());
    return std::nullopt;
  }
  {
    // Joining a thread started here and not yet joined cannot fail.
    detail::JoinOnExit joined(worker);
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
