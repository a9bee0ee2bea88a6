// Long core work that Ctrl-C stops: the work runs on the interruptible worker
// and is handed a stop check that answers true once the caller has seen a
// signal, so it ends at its next check and nothing of it is kept.
#pragma once

#include <optional>
#include <type_traits>

#include "binding/interruptible.hpp"
#include "pool/stop.hpp"

namespace kelvara::python {

// body(stop) on the worker: its value, or nothing with the exception set (the
// signal's exception, or the internal fault when the worker failed).
template <class Body>
auto stoppable(Body&& body) -> std::optional<std::invoke_result_t<Body&, const pool::StopCheck&>> {
  binding::RunControl control;
  const pool::StopCheck stop([&control] { return control.should_stop(); });
  return binding::interruptible(control, [&] { return body(stop); });
}

}  // namespace kelvara::python
