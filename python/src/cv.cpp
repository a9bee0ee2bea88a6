// Argument conversion (a value of the wrong type a TypeError, an integer out
// of range KelvaraError, each naming the argument), the cross-validation run
// on a worker thread that Ctrl-C stops, and fold lists handed to NumPy over
// their own row lists.
#include "cv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/detach.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/interruptible.hpp"
#include "binding/list.hpp"
#include "binding/ref.hpp"
#include "codec.hpp"
#include "data.hpp"
#include "error/invariant.hpp"
#include "errors.hpp"
#include "params.hpp"
#include "training/cv/cv.hpp"

namespace kelvara::python {
namespace {

using binding::Ref;
using training::cv::CrossValidation;
using training::cv::CvResult;
using training::cv::Fold;

using Folds = Result<std::vector<Fold>>;

// The name of fold i's training (0) or test (1) rows: `folds[i][0]`.
std::string rows_name(std::size_t fold, int part) { return fmt::format("folds[{}][{}]", fold, part); }

// One row list of a fold: a NumPy array as every row-index argument takes
// it (codec::int64_vector), any other sequence item by item.
bool fold_rows(PyObject* value, std::size_t fold, int part, std::vector<std::uint64_t>& out) {
  // The name is built once and reused in every item error of this list.
  const std::string name = rows_name(fold, part);
  // PyArray_Check needs NumPy's C API loaded, so that is made sure of first.
  if (!codec::ensure_numpy()) return false;
  // Anything that is not a NumPy array, a list or a tuple for example, is converted item by item.
  if (!PyArray_Check(value)) return codec::to_u64_list(value, name, out);
  const std::optional<codec::Int64Vector> rows = codec::int64_vector(value, name);
  if (!rows) return false;
  out.reserve(rows->values.size());
  for (std::size_t i = 0; i < rows->values.size(); ++i) {
    const std::int64_t row = rows->values[i];
    // A negative index is refused with its full item path: -1 at position 5 of fold 2's test rows
    // is named `folds[2][1][5]`.
    if (row < 0) return binding::out_of_range(fmt::format("{}[{}]", name, i), std::to_string(row));
    out.push_back(static_cast<std::uint64_t>(row));
  }
  return true;
}

// One fold: a tuple of exactly two row lists, (training, test).
bool to_fold(PyObject* item, std::size_t index, Fold& out) {
  constexpr std::string_view expected = "a tuple `(train rows, test rows)`";
  const std::string name = fmt::format("folds[{}]", index);
  // Every refusal of a fold is a TypeError, a tuple of another length too.
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return binding::wrong_type(name, item, expected);
  // The training rows are read first, and the test rows are not read when they fail.
  return fold_rows(PyTuple_GET_ITEM(item, 0), index, 0, out.train_rows) &&
         fold_rows(PyTuple_GET_ITEM(item, 1), index, 1, out.test_rows);
}

bool to_folds(PyObject* value, std::vector<Fold>& out) {
  // On success the items come back as a tuple; an empty Ref means the conversion has already
  // raised.
  Ref items = codec::sequence_items(value, "folds", "a list of `(train rows, test rows)` tuples");
  bool ok = static_cast<bool>(items);
  // A fresh Fold is appended before each item is read, so a failure leaves a partial fold at the
  // end of `out`. The caller then returns nullptr and discards the vector.
  for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(items.get()); ++i) {
    ok = to_fold(PyTuple_GET_ITEM(items.get(), i), static_cast<std::size_t>(i), out.emplace_back());
  }
  // One note for the whole `folds` argument, whichever item failed.
  if (!ok) binding::add_processing_note("folds");
  return ok;
}

PyObject* index_array(std::vector<std::uint64_t> rows) {
  // An index above the largest int64, such as 2^63, cannot go into an int64 array. It is treated
  // as a broken internal invariant rather than a caller error.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (std::ranges::any_of(rows, [](std::uint64_t r) { return r > kMax; })) {
    error::broken_invariant("a fold row index does not fit in int64");
  }
  const auto n = static_cast<npy_intp>(rows.size());
  // The row vector moves into the array, which keeps it as its data.
  return codec::to_numpy_int64(std::move(rows), {n});
}

// The folds as (training rows, test rows) pairs of int64 arrays that own the
// folds' row lists; a failure releases the arrays made so far.
PyObject* fold_arrays(std::vector<Fold> folds) {
  // The list is made at full length up front and its slots filled in turn. If a later fold fails,
  // dropping `list` frees the pairs already stored; the unfilled slots are still null.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(folds.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < folds.size(); ++i) {
    Ref train = Ref::steal(index_array(std::move(folds[i].train_rows)));
    if (!train) return nullptr;
    Ref test = Ref::steal(index_array(std::move(folds[i].test_rows)));
    if (!test) return nullptr;
    // PyTuple_Pack takes its own references, so `train` and `test` drop theirs at the end of the
    // iteration.
    PyObject* pair = PyTuple_Pack(2, train.get(), test.get());
    if (pair == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the pair's reference without adding one.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

// Turns a fold maker's result into either the raised error or the list of array pairs.
PyObject* made(Folds folds) {
  if (!folds) return raise(folds.error());
  return fold_arrays(std::move(*folds));
}

// (metric name, per-round means, per-round standard deviations).
PyObject* cv_entry(const CvResult& result) {
  using Round = std::pair<double, double>;
  // The metric name is copied with its explicit length, not read up to a terminator.
  Ref name =
      Ref::steal(PyUnicode_FromStringAndSize(result.metric.data(), static_cast<Py_ssize_t>(result.metric.size())));
  // Means are the first of each round's pair; standard deviations are the second.
  Ref means = Ref::steal(binding::list_of(result.rounds, [](const Round& r) { return PyFloat_FromDouble(r.first); }));
  Ref stds = Ref::steal(binding::list_of(result.rounds, [](const Round& r) { return PyFloat_FromDouble(r.second); }));
  // If any of the three failed, the others are released by their Refs.
  if (!name || !means || !stds) return nullptr;
  return PyTuple_Pack(3, name.get(), means.get(), stds.get());
}

// The folds train on a worker thread while the caller waits interruptibly:
// Ctrl-C stops the run after the current round of the current fold.
PyObject* cv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 5> names = {"params", "data", "num_boost_round", "folds",
                                                         "early_stopping_rounds"};
    binding::Args<5> a;
    // Four of the five arguments are required; `early_stopping_rounds` may be left out, and its
    // slot is then null.
    if (!binding::parse_args("cv", names, 4, args, nargs, kwnames, a)) return nullptr;
    const config::TrainingParams* params = to_params(a[0], "params");
    if (params == nullptr) return nullptr;
    const data::DMatrix* data = to_dmatrix(a[1], "data");
    if (data == nullptr) return nullptr;
    unsigned long long rounds = 0;
    std::vector<Fold> folds;
    // `num_boost_round` is converted before `folds`, and the folds are not read when it fails.
    if (!binding::to_u64(a[2], "num_boost_round", rounds) || !to_folds(a[3], folds)) return nullptr;
    std::optional<unsigned long long> early_stopping_rounds;
    // None counts the same as a missing argument.
    if (a[4] != nullptr && a[4] != Py_None) {
      if (!binding::to_u64(a[4], "early_stopping_rounds", early_stopping_rounds.emplace())) return nullptr;
    }
    // An empty optional never compares equal to zero, so only an explicit 0 is refused and leaving
    // the argument out passes.
    if (early_stopping_rounds == 0ULL) {
      return raise(error::invalid_parameter("early_stopping_rounds", "must be greater than zero"));
    }
    binding::RunControl control;
    // The lambda runs on the worker; `stop_when` polls `control`, which the waiting caller sets on
    // Ctrl-C.
    auto results = binding::interruptible(control, [&] {
      // Because an explicit 0 was refused above, the 0 from value_or only ever stands for a
      // missing argument. The folds move into the run.
      return CrossValidation(std::move(folds), *params, *data, rounds, early_stopping_rounds.value_or(0))
          .stop_when([&] { return control.should_stop(); })
          .run();
    });
    // An empty outer result comes from `interruptible` itself, which has already set the
    // exception, so nullptr is returned as it is.
    if (!results) return nullptr;
    // An error inside is the core's, and is raised here.
    if (!*results) return raise(results->error());
    // One (metric, means, stds) tuple per metric, in the order the core returned them.
    return binding::list_of(**results, cv_entry);
  });
}

using Maker = Folds (*)(std::uint64_t, std::uint64_t, std::uint64_t);

// k_fold and forward_chaining: three integers; the maker only computes row
// lists, so it runs attached.
PyObject* three_counts(const char* function, const std::array<const char*, 3>& names, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, Maker make) {
  // Shared by `k_fold` and `forward_chaining`. All three arguments are required unsigned integers,
  // converted in order and named after `names` in errors.
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    binding::Args<3> a;
    if (!binding::parse_args(function, names, 3, args, nargs, kwnames, a)) return nullptr;
    std::array<unsigned long long, 3> v{};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!binding::to_u64(a[i], names[i], v[i])) return nullptr;
    }
    // The maker runs with the caller still attached.
    return made(make(v[0], v[1], v[2]));
  });
}

PyObject* k_fold(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> names = {"n_rows", "nfold", "seed"};
  // n_rows, nfold and seed go to Fold::k_fold in that order.
  return three_counts("k_fold", names, args, nargs, kwnames, &Fold::k_fold);
}

PyObject* forward_chaining(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> names = {"n_rows", "n_splits", "gap"};
  // n_rows, n_splits and gap go to Fold::forward_chaining in that order.
  return three_counts("forward_chaining", names, args, nargs, kwnames, &Fold::forward_chaining);
}

PyObject* purged_forward(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 5> names = {"decision_at", "label_end", "validation_fraction", "blocks",
                                                         "min_train"};
    binding::Args<5> a;
    if (!binding::parse_args("purged_forward", names, 5, args, nargs, kwnames, a)) return nullptr;
    // decision_at and label_end are read as int64 views, and each refusal is noted under its own
    // argument name.
    std::array<std::optional<codec::Int64Vector>, 2> times;
    for (std::size_t i = 0; i < 2; ++i) {
      times[i] = codec::int64_vector(a[i], names[i]);
      if (!times[i]) {
        binding::add_processing_note(names[i]);
        return nullptr;
      }
    }
    double validation_fraction = 0.0;
    unsigned long long blocks = 0, min_train = 0;
    if (!binding::to_float(a[2], "validation_fraction", validation_fraction) ||
        !binding::to_u64(a[3], "blocks", blocks) || !binding::to_u64(a[4], "min_train", min_train)) {
      return nullptr;
    }
    // Unlike the makers in `three_counts`, this one runs detached. The views it reads stay alive
    // in `times` until the call returns.
    return made(binding::detached([&] {
      return Fold::purged_forward(times[0]->values, times[1]->values, validation_fraction, blocks, min_train);
    }));
  });
}

// Bound to the module by its maker below; the text after `--` is the docstring, and the part
// before it the signature.
PyMethodDef cv_def = {"cv", binding::fastcall(cv), binding::kFastKeywords,
                      "cv(params, data, num_boost_round, folds, early_stopping_rounds=None)\n--\n\n"
                      "Cross-validates over explicit `(train rows, test rows)` folds."};

PyMethodDef k_fold_def = {"k_fold", binding::fastcall(k_fold), binding::kFastKeywords,
                          "k_fold(n_rows, nfold, seed)\n--\n\nShuffled k-fold splits of `n_rows` rows."};

PyMethodDef forward_chaining_def = {
    "forward_chaining", binding::fastcall(forward_chaining), binding::kFastKeywords,
    "forward_chaining(n_rows, n_splits, gap)\n--\n\nForward-chaining (expanding-window) splits of `n_rows` "
    "time-ordered rows,\npurging `gap` rows before each test block."};

PyMethodDef purged_forward_def = {
    "purged_forward", binding::fastcall(purged_forward), binding::kFastKeywords,
    "purged_forward(decision_at, label_end, validation_fraction, blocks, min_train)\n--\n\nForward folds over "
    "timestamped rows, purging every training row whose\nlabel window reaches into its fold's test block."};

}  // namespace

// Each maker returns a new function object bound to `module`.
PyObject* make_cv_function(PyObject* module) { return binding::make_function(&cv_def, module); }
PyObject* make_k_fold_function(PyObject* module) { return binding::make_function(&k_fold_def, module); }
PyObject* make_forward_chaining_function(PyObject* module) {
  return binding::make_function(&forward_chaining_def, module);
}
PyObject* make_purged_forward_function(PyObject* module) { return binding::make_function(&purged_forward_def, module); }

}  // namespace kelvara::python
