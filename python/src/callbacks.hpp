// The Python callbacks of a training call as the core calls them: the
// per-round hook, a custom objective's gradients and a custom metric. Each
// runs on the worker or a pool thread, attaches only for its Python call, and
// records a Python exception in the run's first-error slot instead of
// unwinding through the core; once an error is recorded they go inert (stop,
// zero gradients, NaN) so the run ends at the next round.
#pragma once

#include <cstdint>
#include <memory>

#include "binding/attach.hpp"
#include "binding/interruptible.hpp"
#include "metric/custom.hpp"
#include "objective/custom.hpp"
#include "training/eval.hpp"

namespace kelvara::python::callbacks {

using Control = std::shared_ptr<binding::RunControl>;

// Stops on the stop flag or a recorded error; otherwise calls
// `on_round(iteration, scores)` (when given) and stops on a true answer.
training::RoundHook round_hook(Control control, binding::SharedObject on_round);

// Calls `obj(predictions)` with (rows,) or (rows, outputs) float32 predictions
// and writes the (grad, hess) float32 vectors it returns.
objective::GradientFn custom_objective(Control control, binding::SharedObject obj, std::uint64_t outputs);

// Calls `function(predictions, labels, weights)`; `label_width` is the
// training data's label columns, which shape the labels.
metric::MetricCallback custom_metric(Control control, binding::SharedObject function, std::uint64_t label_width);

}  // namespace kelvara::python::callbacks
