// The online model classes. An update runs on a worker thread through
// `interruptible` while the worker holds the state; its result is applied
// only after the caller, past its signal check, answers Commit at the gate.
#include "online.hpp"

#include <fmt/format.h>

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/detach.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/interruptible.hpp"
#include "binding/ref.hpp"
#include "booster.hpp"
#include "callbacks.hpp"
#include "codec.hpp"
#include "data.hpp"
#include "errors.hpp"
#include "params.hpp"
#include "training/api.hpp"
#include "training/online/checks.hpp"
#include "training/online/online_model.hpp"

namespace kelvara::python {
namespace {

using binding::fastcall;
using binding::Ref;
using training::online::GateAnswer;
using training::online::OnlineModel;
using training::online::OnlineParams;
using training::online::UpdateReport;

constexpr int kMethod = binding::kFastKeywords;

using ParamsBox = binding::Boxed<OnlineParams>;

// Holds a value or an error that is built while detached and raised only once the thread is back
// in Python.
template <class T>
using Outcome = std::expected<T, PendingError>;

template <class T>
Outcome<T> mapped(Result<T> r) {
  if (!r) return std::unexpected(map_err(r.error()));
  return std::move(*r);
}

// Turns a failure to hold the online state, such as another update holding it, into a refusal
// carrying the core's message.
PendingError refusal(online::Refusal r) { return refuse(online::message_of(r)); }

// --- OnlineParams ---

extern binding::TypeCell params_cell;

// Takes no arguments; with an empty name list, `parse_args` refuses any that are passed.
PyObject* params_exact(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 0> names = {};
    binding::Args<0> a;
    if (!binding::parse_args("exact", names, 0, args, nargs, kwnames, a)) return nullptr;
    // A null type means the class could not be made, and null is returned without building a box.
    PyTypeObject* type = params_cell.get();
    return type == nullptr ? nullptr : ParamsBox::create(type, OnlineParams::exact());
  });
}

PyObject* params_approximate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"tolerance"};
    binding::Args<1> a;
    if (!binding::parse_args("approximate", names, 1, args, nargs, kwnames, a)) return nullptr;
    double tolerance = 0.0;
    if (!binding::to_float(a[0], "tolerance", tolerance)) return nullptr;
    auto mode = OnlineParams::approximate(tolerance);
    // The core validates the tolerance and its refusal is raised as is; only an accepted mode is
    // boxed.
    if (!mode) return raise(mode.error());
    PyTypeObject* type = params_cell.get();
    return type == nullptr ? nullptr : ParamsBox::create(type, *mode);
  });
}

PyMethodDef params_methods[] = {
    {"exact", fastcall(params_exact), kMethod | METH_STATIC, "exact()\n--\n\n"},
    {"approximate", fastcall(params_approximate), kMethod | METH_STATIC, "approximate(tolerance)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot params_slots[] = {
    {Py_tp_doc, const_cast<char*>("An update mode: `OnlineParams.exact()` or `OnlineParams.approximate(tolerance)`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&ParamsBox::dealloc)},
    {Py_tp_methods, params_methods},
    {0, nullptr},
};

// The no-constructor flags leave `exact` and `approximate` as the only ways to get an instance.
PyType_Spec params_spec = {"kelvara._kelvara.OnlineParams", static_cast<int>(sizeof(ParamsBox)), 0,
                           static_cast<unsigned int>(binding::kNoConstructorFlags), params_slots};

binding::TypeCell params_cell(&params_spec, "OnlineParams");

// Checks that the argument is an `OnlineParams` instance, reporting it as `mode`. The pointer into
// the box stays valid only while that argument is alive.
const OnlineParams* to_mode(PyObject* value) {
  PyObject* mode = params_cell.instance(value, "mode");
  return mode == nullptr ? nullptr : &ParamsBox::of(mode);
}

// --- OnlineModel ---

extern binding::TypeCell model_cell;

// Dereferences the boxed state pointer; every method that reads or updates the model goes through
// it.
online::State& state_of(PyObject* self) { return *OnlineBox::of(self); }

// A new object around a fresh, unpoisoned state.
PyObject* wrap(OnlineModel model) {
  PyTypeObject* type = model_cell.get();
  if (type == nullptr) return nullptr;
  return OnlineBox::create(type, std::make_unique<online::State>(std::move(model)));
}

// The arguments shared by `train` and `from_model` after their first one.
struct Setup {
  const config::TrainingParams* params = nullptr;
  const data::DMatrix* dtrain = nullptr;
  const OnlineParams* mode = nullptr;
};

// The arguments are converted in order and stop at the first failure, each error naming its own
// argument.
PyObject* train(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 4> names = {"params", "dtrain", "num_boost_round", "mode"};
    binding::Args<4> a;
    if (!binding::parse_args("train", names, 4, args, nargs, kwnames, a)) return nullptr;
    Setup s;
    unsigned long long rounds = 0;
    if ((s.params = to_params(a[0], "params")) == nullptr || (s.dtrain = to_dmatrix(a[1], "dtrain")) == nullptr ||
        !binding::to_u64(a[2], "num_boost_round", rounds) || (s.mode = to_mode(a[3])) == nullptr) {
      return nullptr;
    }
    auto control = std::make_shared<binding::RunControl>();
    // The hook has no user callback, so it only reports rounds to the run control and lets an
    // interrupt stop training.
    training::RoundHook hook = callbacks::round_hook(control, nullptr);
    auto result = binding::interruptible(*control, [&]() -> Result<OnlineModel> {
      // Settings that updates refuse fail before any training.
      KV_CHECK(training::online::check_supported(*s.params, *s.dtrain, s.mode->is_approximate()));
      // The online model is built from the plain trained model, with the same params, data and
      // mode that were checked above.
      training::Trainer trainer(*s.params, *s.dtrain, rounds);
      trainer.on_round(std::move(hook));
      training::TrainResult trained = KV_TRY(std::move(trainer).train());
      return OnlineModel::from_model(std::move(trained.model), *s.params, *s.dtrain, *s.mode);
    });
    // An empty result returns null at once, before any core error is looked at; a core error is
    // raised only from a run that finished.
    if (!result) return nullptr;
    if (!*result) return raise(result->error());
    return wrap(std::move(**result));
  });
}

PyObject* from_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 4> names = {"booster", "params", "dtrain", "mode"};
    binding::Args<4> a;
    if (!binding::parse_args("from_model", names, 4, args, nargs, kwnames, a)) return nullptr;
    const ModelHandle* booster = to_booster(a[0], "booster");
    Setup s;
    if (booster == nullptr || (s.params = to_params(a[1], "params")) == nullptr ||
        (s.dtrain = to_dmatrix(a[2], "dtrain")) == nullptr || (s.mode = to_mode(a[3])) == nullptr) {
      return nullptr;
    }
    auto built = binding::detached(
        [&] { return OnlineModel::from_model(model::BoostedModel(**booster), *s.params, *s.dtrain, *s.mode); });
    // The renaming makes core messages that say `model` name the argument `booster`.
    if (!built) return raise(std::move(built).error(), {{"model", "booster"}});
    return wrap(std::move(*built));
  });
}

// The deletion indices; the first negative one is refused.
std::optional<std::vector<std::uint64_t>> deletion_rows(PyObject* value) {
  const std::optional<codec::Int64Vector> view = codec::int64_vector(value, "deletions");
  if (!view) {
    binding::add_processing_note("deletions");
    return std::nullopt;
  }
  std::vector<std::uint64_t> rows;
  rows.reserve(view->values.size());
  for (const std::int64_t r : view->values) {
    // For [3, -1, 5], the conversion stops at -1 and raises "deletions: negative row index -1", so
    // no row is deleted.
    if (r < 0) {
      raise(refuse(fmt::format("deletions: negative row index {}", r)));
      return std::nullopt;
    }
    rows.push_back(static_cast<std::uint64_t>(r));
  }
  return rows;
}

PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> names = {"additions", "deletions", "on_round"};
    binding::Args<3> a;
    // The count 2 leaves `on_round` optional, while `additions` and `deletions` must be given;
    // `None` additions mean no rows are added.
    if (!binding::parse_args("update", names, 2, args, nargs, kwnames, a)) return nullptr;
    const data::DMatrix* additions = nullptr;
    if (a[0] != Py_None && (additions = to_dmatrix(a[0], "additions")) == nullptr) return nullptr;
    const std::optional<std::vector<std::uint64_t>> deletions = deletion_rows(a[1]);
    if (!deletions) return nullptr;
    PyObject* on_round = a[2] == Py_None ? nullptr : a[2];
    // Checked here, as `train` checks it: called first after a round, it
    // would stop the update only once the work was done.
    if (on_round != nullptr && !PyCallable_Check(on_round)) {
      return binding::conversion_error(on_round, "callable", "on_round"), nullptr;
    }

    online::State& state = state_of(self);
    auto control = std::make_shared<binding::RunControl>();
    // The shared reference keeps the callback alive while the worker thread calls it through the
    // hook.
    training::RoundHook hook = callbacks::round_hook(control, binding::share(on_round));
    // Written on the worker and read here only after `interruptible` has returned.
    bool hook_stopped = false;
    auto result = binding::interruptible(*control, [&]() -> Outcome<UpdateReport> {
      // Taken on the worker, so a second update or a reader finds the state held and is refused at
      // once rather than waiting.
      auto held = state.try_hold();
      if (!held) return std::unexpected(refusal(held.error()));
      // Records any Stop answer from the hook and still passes the answer on, so the update sees
      // the stop.
      training::RoundHook forward = [&](const training::RoundEval& eval) {
        const training::RoundControl answer = hook(eval);
        hook_stopped = hook_stopped || answer == training::RoundControl::Stop;
        return answer;
      };
      // The result is applied only on Commit, which `gate.ask` gives after the calling thread has
      // checked for signals; any other answer aborts and leaves the state as it was.
      training::online::CommitGate gate = [&] { return control->gate.ask() ? GateAnswer::Commit : GateAnswer::Abort; };
      auto report = held->model().update_with_commit(additions, *deletions, forward, gate);
      if (!report) return std::unexpected(map_err(report.error()));
      // Runs only after a committed update, so `num_row`, read without the lock, shows the new row
      // count.
      held->publish_num_row();
      return *report;
    });
    if (!result) return nullptr;
    // A stop from the hook returns `None` before any error is looked at, so a stopped update never
    // raises its core error.
    if (hook_stopped) Py_RETURN_NONE;
    if (!*result) return raise(result->error());
    const UpdateReport& r = **result;
    // Returns three counts, in order: kept nodes, regrown nodes and touched rows.
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(r.kept_nodes),
                         static_cast<unsigned long long>(r.regrown), static_cast<unsigned long long>(r.touched_rows));
  });
}

// Copies what `take` reads from the held state, detached; refusals are
// raised after reattaching.
template <class T, class Take>
Outcome<T> copied(PyObject* self, Take&& take) {
  // The hold is tried while detached and released when the lambda returns. `take` must return a
  // copy, because the held reference does not outlive the hold.
  online::State& state = state_of(self);
  return binding::detached([&]() -> Outcome<T> {
    auto held = state.try_hold();
    if (!held) return std::unexpected(refusal(held.error()));
    return take(held->model());
  });
}

PyObject* get_model(PyObject* self, void*) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // A refusal while an update holds the state is raised here, not waited out.
    auto model = copied<model::BoostedModel>(self, [](const OnlineModel& m) { return m.model(); });
    if (!model) return raise(model.error());
    return wrap_booster(std::move(*model));
  });
}

PyObject* get_data(PyObject* self, void*) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto data = copied<data::DMatrix>(self, [](const OnlineModel& m) { return m.data(); });
    if (!data) return raise(data.error());
    return wrap_dmatrix(std::move(*data));
  });
}

// Reads the published count without holding the state, so it works while an update is running.
PyObject* get_num_row(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(state_of(self).num_row()); }

PyMethodDef model_methods[] = {
    {"train", fastcall(train), kMethod | METH_STATIC,
     "train(params, dtrain, num_boost_round, mode)\n--\n\nTrains `num_boost_round` iterations on `dtrain`, keeping "
     "what updates\nneed."},
    {"from_model", fastcall(from_model), kMethod | METH_STATIC,
     "from_model(booster, params, dtrain, mode)\n--\n\nResumes from `booster`, trained with `params` on `dtrain`."},
    {"update", fastcall(update), kMethod,
     "update($self, additions, deletions, on_round=None)\n--\n\nAdds `additions`' rows and deletes the rows "
     "`deletions`, calling\n`on_round(iteration, scores) -> stop` after every updated iteration.\nReturns `None` when "
     "`on_round` stopped the update, which then changed\nnothing, as does an exception or `KeyboardInterrupt` "
     "(re-raised): the\nupdate is applied only once the caller has checked for signals after\nthe last iteration."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so all three properties are read-only.
PyGetSetDef model_properties[] = {
    {"model", get_model, nullptr, const_cast<char*>("The current model (a copy)."), nullptr},
    {"data", get_data, nullptr, const_cast<char*>("The current training data (a copy)."), nullptr},
    {"num_row", get_num_row, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot model_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("A model with its training data and update state. The one class with\nmutable state: an update "
                       "changes it in place (copying the per-node\nhistograms would cost more than the update) under "
                       "a mutex that is never\nwaited for: while an update holds it (its callback included), "
                       "reading\nthe model or data and starting another update fail fast instead of\ndeadlocking on "
                       "it. The row count is readable throughout.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&OnlineBox::dealloc)},
    {Py_tp_methods, model_methods},
    {Py_tp_getset, model_properties},
    {0, nullptr},
};

PyType_Spec model_spec = {kOnlineModelTypeName, static_cast<int>(sizeof(OnlineBox)), 0,
                          static_cast<unsigned int>(binding::kNoConstructorFlags), model_slots};

binding::TypeCell model_cell(&model_spec, "OnlineModel");

}  // namespace

// Both makers ignore the module and return a new reference to the class held in the type cell.
PyObject* make_online_model_class(PyObject*) { return model_cell.new_ref(); }
PyObject* make_online_params_class(PyObject*) { return params_cell.new_ref(); }

}  // namespace kelvara::python
