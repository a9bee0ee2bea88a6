// A caller's wish to end long work early (Ctrl-C in Python). The work asks
// between its units (a boosting round, an integration step, a block of rows
// or of solves), never inside one, so work that is not stopped runs exactly
// as it would without the check; work that is stopped ends with `stopped()`,
// never with a partial result.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

#include "error/error.hpp"
#include "pool/pool.hpp"

namespace kelvara::pool {

class StopCheck {
 public:
  StopCheck() = default;  // never stops
  explicit StopCheck(std::function<bool()> asked) : asked_(std::move(asked)) {}

  // True once the work should end; may be asked from several threads at once.
  bool operator()() const { return asked_ && asked_(); }

 private:
  std::function<bool()> asked_;
};

// The error of work that a stop check ended.
inline error::KelvaraError stopped() {
  return error::Io{error::IoKind::Interrupted, "the work was stopped before it ended"};
}

// for_chunks that starts no chunk once `stop` answers true (asked before each
// one); false when a chunk was skipped. The chunks that run are the same
// whether or not a stop is ever asked for.
template <class Fn>
bool for_chunks_until(std::size_t n, std::size_t chunk, std::size_t threshold, const StopCheck& stop, Fn&& fn) {
  std::atomic<bool> skipped{false};
  for_chunks(n, chunk, threshold, [&](std::size_t b, std::size_t e) {
    if (skipped.load(std::memory_order_relaxed) || stop()) {
      skipped.store(true, std::memory_order_relaxed);
      return;
    }
    fn(b, e);
  });
  return !skipped.load(std::memory_order_relaxed);
}

}  // namespace kelvara::pool
