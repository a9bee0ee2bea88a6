/*
 * Turns Python callables into the core's per-round hook, gradient function and metric callback.
 * Each adapter holds the shared run control and a shared reference to the Python object. On every
 * call it first checks the control's stop or failure state, and takes the interpreter only around
 * the Python call. It copies the core's float spans into fresh NumPy arrays. A raised exception
 * becomes a recorded pending failure plus an inert result, so no exception crosses into the core.
 * The three exported factories only move their arguments into these callable objects.
 */
#include "callbacks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/ref.hpp"
#include "codec.hpp"
#include "errors.hpp"

namespace kelvara::python::callbacks {
namespace {

using binding::Attached;
using binding::Ref;
using training::RoundControl;

// A new float32 array of copies of `values`: (n,) for width <= 1, else
// (n / width, width) over the first whole rows.
PyObject* rows_array(std::span<const float> values, std::uint64_t width) {
  // Widths 0 and 1 both give a flat vector, so 6 values with width 1 become shape (6,).
  if (width <= 1) {
    return codec::to_numpy(std::vector<float>(values.begin(), values.end()), {static_cast<npy_intp>(values.size())});
  }
  // A trailing partial row is dropped so the shape product equals the copied length, which
  // to_numpy requires: 7 values with width 3 give 2 rows, the first 6 values, shape (2, 3).
  const std::size_t rows = values.size() / width;
  std::vector<float> copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rows * width));
  return codec::to_numpy(std::move(copy), {static_cast<npy_intp>(rows), static_cast<npy_intp>(width)});
}

PyObject* str_of(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// [(set, metric, value), ...] set-major, as many as both the values and the
// name pairs allow.
PyObject* score_list(const training::RoundEval& eval) {
  Ref list = Ref::steal(PyList_New(0));
  // A failed PyList_New returns null with its exception set; a missing history gives an empty list
  // rather than an error.
  if (!list || eval.history == nullptr) return list.release();
  // `next` walks the flat scores set-major: with sets {train, valid} and metrics {rmse, mae},
  // scores 0..3 pair with (train, rmse), (train, mae), (valid, rmse), (valid, mae); fewer scores
  // end the list early and extra ones are ignored.
  std::size_t next = 0;
  for (const std::string& set : eval.history->datasets) {
    for (const std::string& metric : eval.history->metrics) {
      if (next == eval.scores.size()) return list.release();
      Ref entry = Ref::steal(Py_BuildValue("(NNd)", str_of(set), str_of(metric), eval.scores[next++]));
      // Returning null here drops the partly built list through its Ref, leaving the append's or
      // the build's exception pending.
      if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
  }
  return list.release();
}

class RoundHook {
 public:
  RoundHook(Control control, binding::SharedObject on_round)
      : control_(std::move(control)), on_round_(std::move(on_round)) {}

  RoundControl operator()(const training::RoundEval& eval) {
    // The stop flag and a recorded failure are checked before attaching, so a stopped run never
    // waits for the interpreter.
    if (control_->should_stop()) return RoundControl::Stop;
    if (!on_round_) return RoundControl::Continue;
    Attached attached;
    const int truth = ask(eval);
    // A negative truth comes from the call or from PyObject_IsTrue; either way the pending
    // exception goes to the run's failure slot and the run stops.
    if (truth < 0) {
      control_->failure.record_pending();
      return RoundControl::Stop;
    }
    // Another thread may have stopped the run meanwhile.
    return truth == 1 || control_->should_stop() ? RoundControl::Stop : RoundControl::Continue;
  }

 private:
  // The truth of on_round's answer, or -1 with the exception set.
  int ask(const training::RoundEval& eval) {
    Ref iteration = Ref::steal(PyLong_FromUnsignedLongLong(eval.iteration));
    if (!iteration) return -1;
    Ref scores = Ref::steal(score_list(eval));
    if (!scores) return -1;
    Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(on_round_.get(), iteration.get(), scores.get(), nullptr));
    if (!answer) return -1;
    return PyObject_IsTrue(answer.get());
  }

  Control control_;
  binding::SharedObject on_round_;
};

class Objective {
 public:
  Objective(Control control, binding::SharedObject obj, std::uint64_t outputs)
      : control_(std::move(control)), obj_(std::move(obj)), outputs_(outputs) {}

  // Labels and weights are ignored: the Python objective sees only the predictions.
  void operator()(std::span<const float> margins, std::span<const float>, objective::Weights,
                  std::span<GradPair> out) const {
    // Zeroed first so every early return, including the already-failed one, hands the core zero
    // gradients.
    std::ranges::fill(out, GradPair{});
    if (control_->failure.failed()) return;
    Attached attached;
    if (!fill(margins, out)) {
      control_->failure.record_pending();
      // Zeroed again so a failure leaves zero gradients whatever `fill` had reached.
      std::ranges::fill(out, GradPair{});
    }
  }

 private:
  // Calls obj and writes its result; false with the exception set.
  bool fill(std::span<const float> margins, std::span<GradPair> out) const {
    // `outputs_` is the row width: 1 gives (n,), 3 with 300 margins gives (100, 3).
    Ref predictions = Ref::steal(rows_array(margins, outputs_));
    if (!predictions) return false;
    Ref result = Ref::steal(PyObject_CallOneArg(obj_.get(), predictions.get()));
    if (!result) return false;
    // A tuple of another length is a wrong type here too: the result is
    // not what `obj` is asked to return.
    constexpr std::string_view expected = "a tuple `(grad, hess)`";
    constexpr std::string_view subject = "the result of `obj`";
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
      return binding::wrong_type_of(subject, result.get(), expected);
    }
    PyArrayObject* grad = nullptr;
    PyArrayObject* hess = nullptr;
    // check_array converts nothing, so `grad` and `hess` must already be one-dimensional float32
    // arrays.
    if (!codec::check_array(PyTuple_GET_ITEM(result.get(), 0), codec::ArrayKind::FloatVector, "grad", grad) ||
        !codec::check_array(PyTuple_GET_ITEM(result.get(), 1), codec::ArrayKind::FloatVector, "hess", hess)) {
      return false;
    }
    const auto g = codec::row_major_f32(grad, "grad");
    if (!g) return false;
    const auto h = codec::row_major_f32(hess, "hess");
    if (!h) return false;
    // Both vectors must match the margins one to one: 100 rows of 3 outputs need 300 gradients and
    // 300 hessians.
    if (g->size() != out.size() || h->size() != out.size()) {
      raise(refuse(fmt::format("the custom objective returned {} gradients and {} hessians for {} predictions",
                               g->size(), h->size(), out.size())));
      return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = GradPair{(*g)[i], (*h)[i]};
    return true;
  }

  Control control_;
  binding::SharedObject obj_;
  std::uint64_t outputs_;
};

class Metric {
 public:
  Metric(Control control, binding::SharedObject function, std::uint64_t label_width)
      : control_(std::move(control)), function_(std::move(function)), label_width_(label_width) {}

  double operator()(std::span<const float> predictions, std::span<const float> labels, metric::Weights weights) const {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // Once a failure is recorded the metric answers NaN without calling Python.
    if (control_->failure.failed()) return kNaN;
    Attached attached;
    const double value = call(predictions, labels, weights);
    // -1 alone is ambiguous because a metric may return -1.0; only a pending exception marks
    // failure.
    if (value == -1.0 && PyErr_Occurred()) {
      control_->failure.record_pending();
      return kNaN;
    }
    return value;
  }

 private:
  // The function's value; -1 with the exception set on failure.
  double call(std::span<const float> predictions, std::span<const float> labels, metric::Weights weights) const {
    // Rows come from the labels: 12 labels with label width 2 give 6 rows; the max guards a zero
    // width.
    const std::uint64_t rows = labels.size() / std::max<std::uint64_t>(label_width_, 1);
    // The prediction width is what the rows leave: 18 predictions over 6 rows give width 3 and
    // shape (6, 3), 6 predictions give (6,).
    Ref preds = Ref::steal(rows_array(predictions, predictions.size() / std::max<std::uint64_t>(rows, 1)));
    if (!preds) return -1.0;
    Ref labs = Ref::steal(rows_array(labels, label_width_));
    if (!labs) return -1.0;
    // Without weights the function gets None, borrowed rather than stolen.
    Ref wts = weights ? Ref::steal(rows_array(*weights, 1)) : Ref::borrow(Py_None);
    if (!wts) return -1.0;
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(function_.get(), preds.get(), labs.get(), wts.get(), nullptr));
    if (!result) return -1.0;
    // A number of any kind (NumPy's scalars among them); the conversion's own
    // refusal would name neither the metric nor what it must return.
    if (!binding::is_number(result.get())) {
      binding::wrong_type_of("the result of `custom_metric`", result.get(), "a float");
      return -1.0;
    }
    // A non-float number goes through its float conversion here; a failure there returns -1 with
    // the exception set, which operator() records.
    return PyFloat_AsDouble(result.get());
  }

  Control control_;
  binding::SharedObject function_;
  std::uint64_t label_width_;
};

}  // namespace

// The factories wrap the adapters by value in the core's callable types; the run control is
// shared, not copied.
training::RoundHook round_hook(Control control, binding::SharedObject on_round) {
  return RoundHook(std::move(control), std::move(on_round));
}

objective::GradientFn custom_objective(Control control, binding::SharedObject obj, std::uint64_t outputs) {
  return Objective(std::move(control), std::move(obj), outputs);
}

metric::MetricCallback custom_metric(Control control, binding::SharedObject function, std::uint64_t label_width) {
  return Metric(std::move(control), std::move(function), label_width);
}

}  // namespace kelvara::python::callbacks
