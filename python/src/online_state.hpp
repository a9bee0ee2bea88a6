// The state of a `_kelvara.OnlineModel`: one online model behind a lock that
// is only ever tried, never waited for, so that reading the model while an
// update runs (from another thread, or from the update's own callback on its
// own thread) fails at once instead of deadlocking. A fault while the lock is
// held poisons the state for good. The row count lives outside the lock and
// is readable throughout. Python-free, so the C++ tests can run it under TSan.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <utility>

#include "training/online/online_model.hpp"

namespace kelvara::python::online {

inline constexpr const char* kBusy =
    "the online model is being updated (from another thread or this update's callback); its model, data and "
    "updates are available once the update returns";
inline constexpr const char* kPoisoned = "an earlier update of this online model panicked; its state is unknown";

enum class Refusal : std::uint8_t { Busy, Poisoned };

inline const char* message_of(Refusal r) { return r == Refusal::Busy ? kBusy : kPoisoned; }

class State {
 public:
  explicit State(training::online::OnlineModel model) : model_(std::move(model)), num_row_(model_.data().n_rows()) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The state while this handle lives. Dropping it releases the lock, and
  // poisons the state when dropped by a fault's unwinding.
  class Held {
   public:
    Held(Held&& other) noexcept : state_(std::exchange(other.state_, nullptr)), unwinding_(other.unwinding_) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (state_ == nullptr) return;
      if (std::uncaught_exceptions() > unwinding_) state_->poisoned_ = true;
      state_->held_.store(false, std::memory_order_release);
    }

    training::online::OnlineModel& model() { return state_->model_; }
    // The committing update publishes the new row count.
    void publish_num_row() { state_->num_row_.store(state_->model_.data().n_rows(), std::memory_order_release); }

   private:
    friend class State;
    explicit Held(State* state) : state_(state), unwinding_(std::uncaught_exceptions()) {}
    State* state_;
    int unwinding_;
  };

  // One attempt: the held state, or Busy while someone holds it, or
  // Poisoned after a fault (the attempt then releases it again).
  std::expected<Held, Refusal> try_hold() {
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
      return std::unexpected(Refusal::Busy);
    }
    if (poisoned_) {
      held_.store(false, std::memory_order_release);
      return std::unexpected(Refusal::Poisoned);
    }
    return Held(this);
  }

  // Never waits, never fails: the old count until an update commits.
  std::uint64_t num_row() const { return num_row_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> held_{false};
  bool poisoned_ = false;  // read and written only while held
  training::online::OnlineModel model_;
  std::atomic<std::uint64_t> num_row_;
};

}  // namespace kelvara::python::online
