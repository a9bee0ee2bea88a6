// Predictions, distributions, virtual ensembles, importance and slicing of a
// Booster. Every method converts its arguments first, detaches for the core
// work (the long ones run on a worker thread that Ctrl-C stops) and shapes
// the result as XGBoost's Python package does.
#include "booster_predict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/detach.hpp"
#include "binding/fault.hpp"
#include "binding/interruptible.hpp"
#include "binding/ref.hpp"
#include "codec.hpp"
#include "data.hpp"
#include "dist.hpp"
#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "error/quote.hpp"
#include "errors.hpp"
#include "model/predict/predict.hpp"
#include "model/shap/shap.hpp"
#include "model/uncertainty/uncertainty.hpp"
#include "pool/pool.hpp"

namespace kelvara::python::booster {
namespace {

using binding::Ref;
using model::Bound;
using model::BoostedModel;
using model::Iterations;

enum class Kind { Value, Margin, Contribs, Interactions };

constexpr std::array<std::pair<std::string_view, Kind>, 4> kKinds{{
    {"value", Kind::Value},
    {"margin", Kind::Margin},
    {"contribs", Kind::Contribs},
    {"interactions", Kind::Interactions},
}};

// A float32 result with its NumPy shape.
struct Shaped {
  std::vector<float> values;
  std::vector<npy_intp> shape;
};

npy_intp dim(std::size_t n) { return static_cast<npy_intp>(n); }

// (rows,) for one value per row, else (rows, width).
std::vector<npy_intp> rows_by(std::size_t rows, std::size_t width) {
  if (width == 1) return {dim(rows)};
  return {dim(rows), dim(width)};
}

// The iterations to predict with and, for a pair the core will refuse as
// inverted, that refusal in the caller's words.
struct Range {
  std::optional<Iterations> iterations;
  std::optional<std::string> refusal;
};

// `iteration_range`: None gives `when_none`; a pair (begin, end) is begin
// included to end excluded, an end of 0 meaning every iteration.
bool to_iterations(PyObject* value, const BoostedModel& model, std::optional<Iterations> when_none, Range& out) {
  if (value == nullptr || value == Py_None) {
    out.iterations = when_none;
    return true;
  }
  std::pair<unsigned long long, unsigned long long> pair;
  if (!binding::to_u64_pair(value, "iteration_range", pair)) return false;
  const std::size_t rounds = model.num_boost_rounds();
  const std::size_t end = pair.second == 0 ? rounds : pair.second;
  out.iterations = Iterations{Bound::included(pair.first), Bound::excluded(end)};
  // The core checks an end past the rounds first, then says the inverted
  // range with the end resolved, where the caller wrote 0; both are said
  // here as the caller wrote the pair.
  if (end > rounds) {
    out.refusal =
        fmt::format("({}, {}) is out of range for a model with {} iterations", pair.first, pair.second, rounds);
  } else if (pair.first > end) {
    out.refusal = fmt::format("({}, {}) is an inverted range", pair.first, pair.second);
    if (pair.second == 0) *out.refusal += fmt::format(": an end of 0 means the model's last round ({} rounds)", rounds);
  }
  return true;
}

// A refusal of the iterations to predict with, named `iteration_range`; a
// gblinear model takes no range but None.
PyObject* raise_for_range(KelvaraError error, const BoostedModel& model, const Range& range) {
  std::optional<std::string> said = range.refusal;
  if (model.linear) said = "gblinear models have no boosting iterations to select; pass None";
  return raise(std::move(error), {{"iterations", "iteration_range", std::move(said)}});
}

// The arguments (data, iteration_range=None) of the leaf and distribution
// predictions.
bool data_and_range(const char* function, const BoostedModel& model, std::optional<Iterations> when_none,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const data::DMatrix*& data,
                    Range& iterations) {
  static constexpr std::array<const char*, 2> names = {"data", "iteration_range"};
  binding::Args<2> a;
  if (!binding::parse_args(function, names, 1, args, nargs, kwnames, a)) return false;
  data = to_dmatrix(a[0], "data");
  return data != nullptr && to_iterations(a[1], model, when_none, iterations);
}

Result<Shaped> predict_kind(const BoostedModel& model, const data::DMatrix& data, Kind kind,
                            const std::optional<Iterations>& iterations) {
  switch (kind) {
    case Kind::Value: {
      model::PredictionArray margins = KV_TRY(predict_margin(model, data, iterations));
      model::PredictionArray values =
          model::transform_model_margins(model.objective, model.n_targets, std::move(margins), model.max_delta_step);
      return Shaped{std::move(values.values), rows_by(values.rows, values.width)};
    }
    case Kind::Margin: {
      model::PredictionArray margins = KV_TRY(predict_margin(model, data, iterations));
      return Shaped{std::move(margins.values), rows_by(margins.rows, margins.width)};
    }
    case Kind::Contribs:
    case Kind::Interactions: {
      const bool contribs = kind == Kind::Contribs;
      model::AttributionArray a =
          KV_TRY(contribs ? predict_contribs(model, data, iterations) : predict_interactions(model, data, iterations));
      std::vector<npy_intp> shape{dim(a.rows)};
      if (a.outputs != 1) shape.push_back(dim(a.outputs));
      shape.push_back(dim(a.features + 1));
      if (!contribs) shape.push_back(dim(a.features + 1));
      return Shaped{std::move(a.values), std::move(shape)};
    }
  }
  error::broken_invariant("unhandled prediction kind");
}

template <class F>
PyObject* guarded(F&& body) {
  return binding::guarded<PyObject*>(nullptr, std::forward<F>(body));
}

// Contributions and interactions cost much per row, virtual ensembles and
// uncertainty run over every member; over many rows each can take minutes.
// They run on a worker thread one chunk of rows at a
// time, so that Ctrl-C stops them between two chunks and nothing partial is
// returned. Rows are independent, so the chunks give the values one call
// would (chunks start at multiples of kRowsPerThread, so the contributions'
// groups of rows fall as in one call). Each chunk is sized from the last
// one's pace to take about kChunkTime, growing at most eightfold, with at
// least kRowsPerThread rows per pool thread so that every thread has work.
constexpr auto kChunkTime = std::chrono::milliseconds(25);
constexpr std::size_t kRowsPerThread = 32;

std::size_t next_chunk(std::size_t rows, std::chrono::steady_clock::duration took, std::size_t least) {
  const double seconds = std::max(std::chrono::duration<double>(took).count(), 1e-6);
  const double pace = static_cast<double>(rows) / seconds;
  const double wanted = pace * std::chrono::duration<double>(kChunkTime).count();
  const auto n = static_cast<std::size_t>(std::clamp(
      wanted, static_cast<double>(least), std::max(static_cast<double>(rows) * 8.0, static_cast<double>(least))));
  return std::max(n / kRowsPerThread * kRowsPerThread, least);
}

// A chunk's `outer` blocks of (n rows x inner values) copied into the whole
// result's blocks of `total` rows at row `begin`; the first chunk sizes it.
template <class T>
void place(std::vector<T>& whole, std::vector<T>&& part, std::size_t outer, std::size_t total, std::size_t begin,
           std::size_t n) {
  if (begin == 0 && n == total) {
    whole = std::move(part);
    return;
  }
  if (outer == 0 || n == 0 || part.empty()) return;
  const std::size_t inner = part.size() / (outer * n);
  if (begin == 0) whole.assign(outer * total * inner, T{});
  for (std::size_t o = 0; o < outer; ++o) {
    std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(o * n * inner), n * inner,
                whole.begin() + static_cast<std::ptrdiff_t>((o * total + begin) * inner));
  }
}

// predict(rows) over consecutive chunks of `data`'s rows (the matrix itself
// when one chunk holds them all), each result handed to keep(result, begin,
// n, total) in row order, on a worker thread. Nothing, with the exception
// set, when a signal stopped it (its exception) or the worker faulted;
// otherwise the first core error, if any.
template <class Predict, class Keep>
std::optional<Status> by_row_chunks(const data::DMatrix& data, Predict&& predict, Keep&& keep) {
  binding::RunControl control;
  auto done = binding::interruptible(control, [&]() -> Status {
    try {
      const auto total = static_cast<std::size_t>(data.n_rows());
      const std::size_t least = kRowsPerThread * pool::current_threads();
      std::size_t begin = 0, chunk = least;
      std::vector<std::uint64_t> rows;
      do {
        if (control.should_stop()) return {};  // the caller raises the signal's exception
        const std::size_t n = std::min(chunk, total - begin);
        const auto start = std::chrono::steady_clock::now();
        if (begin == 0 && n == total) {
          keep(KV_TRY(predict(data)), begin, n, total);
        } else {
          rows.resize(n);
          std::iota(rows.begin(), rows.end(), static_cast<std::uint64_t>(begin));
          const data::DMatrix part = KV_TRY(data.select_rows(rows));
          keep(KV_TRY(predict(part)), begin, n, total);
        }
        begin += n;
        chunk = next_chunk(n, std::chrono::steady_clock::now() - start, least);
      } while (begin < total);
      return {};
    } catch (...) {
      return error::out_of_memory_or_rethrow();
    }
  });
  if (!done) return std::nullopt;
  return *done;
}

}  // namespace

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 3> names = {"data", "kind", "iteration_range"};
    binding::Args<3> a;
    if (!binding::parse_args("predict", names, 2, args, nargs, kwnames, a)) return nullptr;
    const BoostedModel& model = model_of(self);
    const data::DMatrix* data = to_dmatrix(a[0], "data");
    if (data == nullptr) return nullptr;
    std::string_view name;
    if (!binding::to_string(a[1], "kind", name)) return nullptr;
    Range range;
    if (!to_iterations(a[2], model, std::nullopt, range)) return nullptr;
    const std::optional<Iterations>& iterations = range.iterations;
    std::optional<Kind> kind;
    for (const auto& [text, k] : kKinds) {
      if (text == name) kind = k;
    }
    if (!kind) {
      const std::string message = "unknown prediction kind " + error::quoted(name) +
                                  "; expected \"value\", \"margin\", \"contribs\" or \"interactions\"";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    Shaped out;
    if (*kind == Kind::Contribs || *kind == Kind::Interactions) {
      const auto done = by_row_chunks(
          *data, [&](const data::DMatrix& rows) { return predict_kind(model, rows, *kind, iterations); },
          [&](Shaped part, std::size_t begin, std::size_t n, std::size_t total) {
            place(out.values, std::move(part.values), 1, total, begin, n);
            out.shape = std::move(part.shape);
            out.shape[0] = dim(total);
          });
      if (!done) return nullptr;
      if (!*done) return raise_for_range(done->error(), model, range);
    } else {
      Result<Shaped> shaped = binding::detached([&] { return predict_kind(model, *data, *kind, iterations); });
      if (!shaped) return raise_for_range(shaped.error(), model, range);
      out = std::move(*shaped);
    }
    return codec::to_numpy(std::move(out.values), std::span<const npy_intp>(out.shape));
  });
}

PyObject* predict_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const BoostedModel& model = model_of(self);
    const data::DMatrix* data = nullptr;
    Range range;
    const Iterations every{Bound::unbounded(), Bound::unbounded()};
    if (!data_and_range("predict_leaf", model, every, args, nargs, kwnames, data, range)) return nullptr;
    auto leaves = binding::detached([&] { return predict_leaf(model, *data, range.iterations); });
    if (!leaves) return raise_for_range(leaves.error(), model, range);
    for (const std::uint32_t id : leaves->ids) {
      if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return raise(refuse("a leaf id exceeds the int32 range of predict_leaf's array"));
      }
    }
    return codec::to_numpy_int32(std::move(leaves->ids), {dim(leaves->rows), dim(leaves->trees)});
  });
}

PyObject* predict_distribution(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const BoostedModel& model = model_of(self);
    const data::DMatrix* data = nullptr;
    Range range;
    if (!data_and_range("predict_distribution", model, std::nullopt, args, nargs, kwnames, data, range)) {
      return nullptr;
    }
    auto rows = binding::detached([&] { return predict_distribution(model, *data, range.iterations); });
    if (!rows) return raise_for_range(rows.error(), model, range);
    if (rows->empty()) return raise(refuse("no rows to predict distributions for"));
    // The core answered, so the objective names a family.
    return wrap_distributions(*model.objective.family(), std::move(*rows));
  });
}

PyObject* predict_virtual_ensembles(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 3> names = {"data", "count", "output_margin"};
    binding::Args<3> a;
    if (!binding::parse_args("predict_virtual_ensembles", names, 3, args, nargs, kwnames, a)) return nullptr;
    const BoostedModel& model = model_of(self);
    const data::DMatrix* data = to_dmatrix(a[0], "data");
    if (data == nullptr) return nullptr;
    unsigned long long count = 0;
    if (!binding::to_u64(a[1], "count", count)) return nullptr;
    bool output_margin = false;
    if (!codec::to_flag(a[2], "output_margin", output_margin)) return nullptr;
    model::VirtualEnsembles v;
    const auto done = by_row_chunks(
        *data, [&](const data::DMatrix& rows) { return model::predict_virtual_ensembles(model, rows, count); },
        [&](model::VirtualEnsembles part, std::size_t begin, std::size_t n, std::size_t total) {
          const std::size_t members = part.iterations.size();
          place(v.margins, std::move(part.margins), members, total, begin, n);
          place(v.predictions, std::move(part.predictions), members, total, begin, n);
          v.iterations = std::move(part.iterations);
          v.rows = total;
          v.n_outputs = part.n_outputs;
          v.width = part.width;
        });
    if (!done) return nullptr;
    if (!*done) return raise(done->error(), {{"virtual_ensembles_count", "count"}});
    const std::size_t width = output_margin ? v.n_outputs : v.width;
    std::vector<npy_intp> shape{dim(v.iterations.size()), dim(v.rows)};
    if (width != 1) shape.push_back(dim(width));
    Ref array = Ref::steal(codec::to_numpy(output_margin ? std::move(v.margins) : std::move(v.predictions),
                                           std::span<const npy_intp>(shape)));
    if (!array) return nullptr;
    Ref counts = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.iterations.size())));
    if (!counts) return nullptr;
    for (std::size_t i = 0; i < v.iterations.size(); ++i) {
      PyObject* n = PyLong_FromSize_t(v.iterations[i]);
      if (n == nullptr) return nullptr;
      PyList_SET_ITEM(counts.get(), static_cast<Py_ssize_t>(i), n);
    }
    return PyTuple_Pack(2, array.get(), counts.get());
  });
}

PyObject* predict_uncertainty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"data", "count"};
    binding::Args<2> a;
    if (!binding::parse_args("predict_uncertainty", names, 2, args, nargs, kwnames, a)) return nullptr;
    const BoostedModel& model = model_of(self);
    const data::DMatrix* data = to_dmatrix(a[0], "data");
    if (data == nullptr) return nullptr;
    unsigned long long count = 0;
    if (!binding::to_u64(a[1], "count", count)) return nullptr;
    model::Uncertainty whole;
    const auto done = by_row_chunks(
        *data, [&](const data::DMatrix& rows) { return model::predict_uncertainty(model, rows, count); },
        [&](model::Uncertainty part, std::size_t begin, std::size_t n, std::size_t total) {
          const auto keep = [&](model::RowValues& into, model::RowValues& from) {
            place(into.values, std::move(from.values), 1, total, begin, n);
            into.width = from.width;
          };
          keep(whole.mean, part.mean);
          keep(whole.knowledge, part.knowledge);
          if (part.data) keep(whole.data ? *whole.data : whole.data.emplace(), *part.data);
          if (part.total) keep(whole.total ? *whole.total : whole.total.emplace(), *part.total);
        });
    if (!done) return nullptr;
    if (!*done) return raise(done->error(), {{"virtual_ensembles_count", "count"}});
    model::Uncertainty* parts = &whole;
    const std::size_t rows = static_cast<std::size_t>(data->n_rows());
    auto array = [&](model::RowValues* part) -> PyObject* {
      if (part == nullptr) return Py_NewRef(Py_None);
      const std::vector<npy_intp> shape = rows_by(rows, part->width);
      return codec::to_numpy(std::move(part->values), std::span<const npy_intp>(shape));
    };
    std::array<Ref, 4> out{Ref::steal(array(&parts->mean)), Ref::steal(array(&parts->knowledge)),
                           Ref::steal(array(parts->data ? &*parts->data : nullptr)),
                           Ref::steal(array(parts->total ? &*parts->total : nullptr))};
    for (const Ref& r : out) {
      if (!r) return nullptr;
    }
    return PyTuple_Pack(4, out[0].get(), out[1].get(), out[2].get(), out[3].get());
  });
}

PyObject* feature_importance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"importance_type"};
    binding::Args<1> a;
    if (!binding::parse_args("feature_importance", names, 1, args, nargs, kwnames, a)) return nullptr;
    std::string_view name;
    if (!binding::to_string(a[0], "importance_type", name)) return nullptr;
    const std::optional<model::ImportanceType> type = model::importance_type_from_name(name);
    if (!type) {
      const std::string message = "unknown importance_type " + error::quoted(name) +
                                  "; expected \"weight\", \"gain\", \"total_gain\", \"cover\" or \"total_cover\"";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    // Attached throughout: one pass over the nodes.
    const std::map<std::size_t, double> scores = model_of(self).feature_importance(*type);
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [feature, score] : scores) {
      Ref key = Ref::steal(PyLong_FromSize_t(feature));
      Ref value = Ref::steal(PyFloat_FromDouble(score));
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 3> names = {"begin", "end", "step"};
    binding::Args<3> a;
    if (!binding::parse_args("slice", names, 3, args, nargs, kwnames, a)) return nullptr;
    unsigned long long begin = 0, end = 0, step = 0;
    if (!binding::to_u64(a[0], "begin", begin) || !binding::to_u64(a[1], "end", end) ||
        !binding::to_u64(a[2], "step", step)) {
      return nullptr;
    }
    const BoostedModel& model = model_of(self);
    auto sliced = binding::detached([&]() -> Result<ModelHandle> {
      return std::make_shared<const BoostedModel>(KV_TRY(model.slice(begin, end, step)));
    });
    if (!sliced) return raise(sliced.error());
    return wrap_booster(std::move(*sliced));
  });
}

}  // namespace kelvara::python::booster
