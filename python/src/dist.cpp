// `kelvara.Distributions`: closed-form means and variances per family, the
// per-row quantiles, cdf, log densities and CRPS of `Dist`, all attached.
#include "dist.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/list.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "codec.hpp"
#include "errors.hpp"

namespace kelvara::python {
namespace {

using binding::Ref;
using objective::Dist;
using objective::DistFamily;

// The state boxed into each Python `Distributions` object: one family for the whole set and one
// `Dist` per row. The rows' order is the row order of every array the methods return.
struct Distributions {
  DistFamily family;
  std::vector<Dist> rows;
};

using Box = binding::Boxed<Distributions>;

// Column names of `params` for a family. `get_params` takes its column count from this list's
// size, so Normal gives two columns and Poisson one. A family outside the switch gets an empty
// list and so zero columns.
std::span<const std::string_view> param_names(DistFamily family) {
  static constexpr std::array<std::string_view, 2> mu_sigma{"mu", "sigma"};
  static constexpr std::array<std::string_view, 2> mean_shape{"mean", "shape"};
  static constexpr std::array<std::string_view, 1> rate{"rate"};
  static constexpr std::array<std::string_view, 2> mean_size{"mean", "size"};
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal: return mu_sigma;
    case DistFamily::Gamma: return mean_shape;
    case DistFamily::Poisson: return rate;
    case DistFamily::NegativeBinomial: return mean_size;
  }
  return {};
}

// Closed-form mean per family. Every family but LogNormal stores its mean as the first parameter.
// LogNormal's mean is exp(mu + sigma²/2), so mu = 0 and sigma = 2 give exp(2) ≈ 7.39. A family the
// switch does not name yields NaN.
double mean_of(const Dist& d) {
  switch (d.family) {
    case DistFamily::LogNormal: return std::exp(d.p1 + d.p2 * (d.p2 * 0.5));
    case DistFamily::Normal:
    case DistFamily::Gamma:
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial: return d.p1;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Closed-form variance from the two stored parameters. Normal gives sigma², Gamma gives
// mean²/shape (mean 4, shape 2 gives 8), Poisson gives the rate, and NegativeBinomial gives mean +
// mean²/size (mean 4, size 2 gives 12). Unnamed families yield NaN.
double variance_of(const Dist& d) {
  const double a = d.p1, b = d.p2;
  switch (d.family) {
    case DistFamily::Normal: return b * b;
    // expm1 keeps small sigma precise.
    case DistFamily::LogNormal: return std::expm1(b * b) * std::exp(2.0 * a + b * b);
    case DistFamily::Gamma: return a * a / b;
    case DistFamily::Poisson: return a;
    case DistFamily::NegativeBinomial: return a + a * a / b;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

const Distributions& of(PyObject* self) { return Box::of(self); }

// A (rows,) float64 array of fn(row).
template <class Fn>
PyObject* per_row(PyObject* self, Fn&& fn) {
  // Runs inside `guarded`, so a C++ exception from `fn` or from the conversion comes back as null
  // with a Python error instead of crossing into the interpreter. `fn` also gets the row's index,
  // which `at_values` uses to pick the matching `y`. Zero rows give an empty array.
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto& rows = of(self).rows;
    std::vector<double> out(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) out[r] = fn(rows[r], r);
    return codec::to_numpy(std::move(out), {static_cast<npy_intp>(rows.size())});
  });
}

PyObject* mean(PyObject* self, PyObject*) {
  return per_row(self, [](const Dist& d, std::size_t) { return mean_of(d); });
}
PyObject* variance(PyObject* self, PyObject*) {
  return per_row(self, [](const Dist& d, std::size_t) { return variance_of(d); });
}
// Square root of the same variance, so a NaN variance gives a NaN here too.
PyObject* std_dev(PyObject* self, PyObject*) {
  return per_row(self, [](const Dist& d, std::size_t) { return std::sqrt(variance_of(d)); });
}

// The one float argument of `quantile` and `interval`, the same for every
// row: an array of them is refused by the argument's name, not broadcast.
bool one_float(const char* function, const char* param, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               double& out) {
  const std::array<const char*, 1> names = {param};
  binding::Args<1> a;
  if (!binding::parse_args(function, names, 1, args, nargs, kwnames, a)) return false;
  // The number check comes before conversion so that the message can offer the per-value
  // workaround. The processing note is added to that error before returning false.
  if (!binding::is_number(a[0])) {
    binding::wrong_type(param, a[0], "one number for every row", "call once per value");
    binding::add_processing_note(param);
    return false;
  }
  return binding::to_float(a[0], param, out);
}

PyObject* quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  double q = 0.0;
  if (!one_float("quantile", "q", args, nargs, kwnames, q)) return nullptr;
  // `q` goes unchanged to each row's own `Dist::quantile`; any range handling belongs to that
  // method.
  return per_row(self, [q](const Dist& d, std::size_t) { return d.quantile(q); });
}

PyObject* interval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  double coverage = 0.0;
  if (!one_float("interval", "coverage", args, nargs, kwnames, coverage)) return nullptr;
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto& rows = of(self).rows;
    // A coverage outside [0, 1] (NaN too) holds no interval: below 0 its
    // quantiles would cross and give an inverted band.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // Every slot starts as a NaN pair, so an out-of-range coverage returns a (rows, 2) array of
    // NaN rather than raising.
    std::vector<std::pair<double, double>> out(rows.size(), {kNaN, kNaN});
    if (coverage >= 0.0 && coverage <= 1.0) {
      // The band is central: coverage 0.9 gives the 0.05 and 0.95 quantiles, and coverage 0 gives
      // the median at both ends.
      const double lower = (1.0 - coverage) * 0.5, upper = (1.0 + coverage) * 0.5;
      for (std::size_t r = 0; r < rows.size(); ++r) out[r] = {rows[r].quantile(lower), rows[r].quantile(upper)};
    }
    return codec::intervals_to_numpy(out);
  });
}

// fn(dist, y) per row with y[r] from the `y` argument.
template <class Fn>
PyObject* at_values(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Fn&& fn) {
  // Parses `y`, converts it to a double vector and requires exactly one value per row. A mismatch
  // raises with both counts, e.g. "y has 3 values for 5 distributions". `y` is captured by
  // reference and lives until the inner `per_row` returns.
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"y"};
    binding::Args<1> a;
    if (!binding::parse_args(function, names, 1, args, nargs, kwnames, a)) return nullptr;
    const std::optional<codec::DoubleVector> y = codec::as_double_vector(a[0], "y");
    if (!y) return nullptr;
    const auto& rows = of(self).rows;
    if (y->size() != rows.size()) {
      return raise(refuse(fmt::format("y has {} values for {} distributions", y->size(), rows.size())));
    }
    return per_row(self, [&](const Dist& d, std::size_t r) { return fn(d, (*y)[r]); });
  });
}

PyObject* cdf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return at_values("cdf", self, args, nargs, kwnames, [](const Dist& d, double y) { return d.cdf(y); });
}
PyObject* log_prob(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return at_values("log_prob", self, args, nargs, kwnames, [](const Dist& d, double y) { return d.log_prob(y); });
}
PyObject* crps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return at_values("crps", self, args, nargs, kwnames, [](const Dist& d, double y) { return d.crps(y); });
}

// Builds a Python str from the view's bytes and length, so the view need not be null-terminated.
PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* get_family(PyObject* self, void*) { return text(objective::objective_name(of(self).family)); }

// A list of str built by `text` from the family's static names, in the same column order that
// `params` uses.
PyObject* get_param_names(PyObject* self, void*) { return binding::list_of(param_names(of(self).family), text); }

// Flattens every row's `params()` into one row-major buffer and reshapes it to (rows, width). The
// buffer must hold exactly rows × width values; for example, three Normal rows give six values in
// a (3, 2) array.
PyObject* get_params(PyObject* self, void*) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Distributions& d = of(self);
    const std::size_t width = param_names(d.family).size();
    std::vector<double> out;
    out.reserve(d.rows.size() * width);
    for (const Dist& row : d.rows) {
      const std::vector<double> p = row.params();
      out.insert(out.end(), p.begin(), p.end());
    }
    return codec::to_numpy(std::move(out), {static_cast<npy_intp>(d.rows.size()), static_cast<npy_intp>(width)});
  });
}

Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(of(self).rows.size()); }

PyObject* repr(PyObject* self) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Distributions& d = of(self);
    return text(fmt::format("Distributions(family='{}', rows={})", objective::objective_name(d.family), d.rows.size()));
  });
}

using binding::fastcall;
constexpr int kMethod = binding::kFastKeywords;

// Methods with no arguments use METH_NOARGS. Those taking `q`, `coverage` or `y` go through
// `fastcall`, and `parse_args` receives `kwnames`, so the argument can be passed by position or by
// name.
PyMethodDef methods[] = {
    {"mean", mean, METH_NOARGS, "mean($self)\n--\n\nThe mean of every row's distribution, ``(rows,)``."},
    {"variance", variance, METH_NOARGS,
     "variance($self)\n--\n\nThe variance of every row's distribution, ``(rows,)``."},
    {"std", std_dev, METH_NOARGS, "std($self)\n--\n\nThe standard deviation of every row's distribution, ``(rows,)``."},
    {"quantile", fastcall(quantile), kMethod,
     "quantile($self, q)\n--\n\nThe ``q``-quantile of every row's distribution, ``(rows,)``: the\nsmallest ``y`` "
     "with ``cdf(y) >= q`` (an integer for count families);\nNaN outside ``[0, 1]``."},
    {"interval", fastcall(interval), kMethod,
     "interval($self, coverage)\n--\n\nThe central interval holding probability ``coverage``, ``(rows, 2)``\nas "
     "``[lower, upper]``; NaN at both ends for a ``coverage`` outside ``[0, 1]``."},
    {"cdf", fastcall(cdf), kMethod, "cdf($self, y)\n--\n\n``P(Y <= y)`` for every row, ``(rows,)``."},
    {"log_prob", fastcall(log_prob), kMethod,
     "log_prob($self, y)\n--\n\nThe log density (log mass for count families) at ``y``, ``(rows,)``."},
    {"crps", fastcall(crps), kMethod,
     "crps($self, y)\n--\n\nThe continuous ranked probability score of ``y``, ``(rows,)``."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"family", get_family, nullptr, const_cast<char*>("The objective naming the family, e.g. ``\"dist:normal\"``."),
     nullptr},
    {"param_names", get_param_names, nullptr,
     const_cast<char*>("The natural parameters' names, in column order of ``params``."), nullptr},
    {"params", get_params, nullptr, const_cast<char*>("The natural parameters, ``(rows, len(param_names))``."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "The conditional distributions a ``dist:*`` model predicts, one per row\n(returned by "
    "``Booster.predict_distribution``).\n\nEvery summary is vectorized over the rows and returns a ``float64``\n"
    "array; methods taking ``y`` expect one value per row.";

// Length sits in both the sequence and mapping slots, so `len()` gives the row count. No Py_tp_new
// slot is given; in this file, instances are made by `wrap_distributions`.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&Box::dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_sq_length, reinterpret_cast<void*>(&length)},
    {Py_mp_length, reinterpret_cast<void*>(&length)},
    {0, nullptr},
};

// Shown as a class of the package itself.
PyType_Spec spec = {"kelvara.Distributions", static_cast<int>(sizeof(Box)), 0,
                    static_cast<unsigned int>(binding::kNoConstructorFlags | Py_TPFLAGS_SEQUENCE), slots};

binding::TypeCell type_cell(&spec, "Distributions");

}  // namespace

// Moves the rows into a new boxed object, or returns null if the type cell yields no type. The
// `family` given here is what `family`, `param_names` and `params` report, while the per-row
// summaries read each `Dist`'s own family.
PyObject* wrap_distributions(DistFamily family, std::vector<Dist> rows) {
  PyTypeObject* type = type_cell.get();
  if (type == nullptr) return nullptr;
  return Box::create(type, Distributions{family, std::move(rows)});
}

PyObject* make_distributions_class(PyObject*) { return type_cell.new_ref(); }

}  // namespace kelvara::python
