// `kelvara._support`: private helpers of the package. It gives Python code the
// internal-fault class (so it can be named in an `except` clause) and, for the
// test suite, raisers that send each kind of core error through the mapping.
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/interruptible.hpp"
#include "binding/python.hpp"
#include "codec.hpp"
#include "error/error.hpp"
#include "error/number.hpp"
#include "errors.hpp"
#include "online.hpp"
#include "support/helpers.hpp"

namespace kelvara::python {
namespace {

// A new reference for the caller, as a METH_NOARGS function must return.
PyObject* internal_fault_class(PyObject*, PyObject*) {
  PyObject* type = binding::internal_fault_type();
  Py_XINCREF(type);
  return type;
}

// One fixed sample per kind, so the tests can check how each core error variant is mapped to a
// Python exception. Any other kind gives the permission-denied Io error.
KelvaraError sample_error(unsigned long long kind) {
  using namespace error;
  switch (kind) {
    case 0: return DimensionMismatch{"labels", 3, 2};
    case 1: return InvalidParameter{"gamma", "must be >= 0, got -1"};
    case 2: return in_dataset(invalid_data("labels", "outside the objective's valid domain"), "train");
    case 3: return IncompatibleModel{"predict", "the model has 3 features"};
    case 4: return EmptyDataset{"no rows"};
    case 5: return FeatureOutOfBounds{7, 3};
    case 6: return UnknownName{"parameter", "max_dept", "max_depth"};
    case 7: return ParseError{4, "unexpected token"};
    case 8: return model_format("truncated section table");
    case 9: return GpuBackend{"no device"};
    case 10: return Io{IoKind::Other, "compression failed"};
    case 11: return Json{"EOF while parsing a value", 1, 5};
    case 12: return Io{IoKind::NotFound, "no such file"};
    case 14: return Diverged{"round 3 produced non-finite linear weights"};
    default: return Io{IoKind::PermissionDenied, "permission denied"};
  }
}

// Because `kind` is read with to_u64, a value that does not fit an unsigned 64-bit integer is
// refused before any error is built.
PyObject* raise_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> names = {"kind"};
  binding::Args<1> a;
  if (!binding::parse_args("raise_error", names, 1, args, nargs, kwnames, a)) return nullptr;
  unsigned long long kind = 0;
  if (!binding::to_u64(a[0], "kind", kind)) return nullptr;
  // Always returns null, with the mapped exception set.
  return raise(sample_error(kind));
}

// A str, or bytes that need not be UTF-8 (a native message quoting raw input).
PyObject* raise_native_exception(PyObject*, PyObject* arg) {
  // The throw happens inside binding::guarded, so the tests see how that wrapper reports a native
  // std::exception and its message.
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The bytes branch passes non-UTF-8 text through unchanged; anything neither bytes nor str
    // makes PyUnicode_AsUTF8 set an error.
    const char* text = PyBytes_Check(arg) ? PyBytes_AsString(arg) : PyUnicode_AsUTF8(arg);
    if (text == nullptr) return nullptr;
    throw std::runtime_error(text);
  });
}

PyObject* format_number(PyObject*, PyObject* arg) {
  double v = PyFloat_AsDouble(arg);
  // -1.0 alone is a legal float, so the error must also be pending before the call is treated as
  // failed.
  if (v == -1.0 && PyErr_Occurred()) return nullptr;
  std::string s = error::format_number(v);
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Fills n values 0..n-1 cast to T. n is not compared with the shape here; that pairing is left to
// codec::to_numpy.
template <class T>
PyObject* counting_array(std::size_t n, std::initializer_list<npy_intp> shape) {
  std::vector<T> buffer(n);
  for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<T>(i);
  return codec::to_numpy(std::move(buffer), shape);
}

// result_array(dtype, n_values, shape): values 0..n-1 handed over as an array.
PyObject* result_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> names = {"dtype", "n_values", "shape"};
    binding::Args<3> a;
    if (!binding::parse_args("result_array", names, 3, args, nargs, kwnames, a)) return nullptr;
    std::string_view dtype;
    unsigned long long n = 0;
    if (!binding::to_string(a[0], "dtype", dtype) || !binding::to_u64(a[1], "n_values", n)) return nullptr;
    // Rejects a non-tuple, an empty tuple and any tuple of more than two sizes with one conversion
    // error.
    if (!PyTuple_Check(a[2]) || PyTuple_GET_SIZE(a[2]) < 1 || PyTuple_GET_SIZE(a[2]) > 2) {
      binding::conversion_error(a[2], "a tuple of one or two sizes", "shape");
      return nullptr;
    }
    // An unused second dim stays 0 and is not passed on for a one-size shape.
    npy_intp dims[2] = {0, 0};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a[2]); ++i) {
      dims[i] = PyLong_AsSsize_t(PyTuple_GET_ITEM(a[2], i));
      // Same -1 sentinel check as for floats; negative sizes other than -1 are passed through.
      if (dims[i] == -1 && PyErr_Occurred()) return nullptr;
    }
    const bool matrix = PyTuple_GET_SIZE(a[2]) == 2;
    // The tag only carries the element type; its value is unused. For example, ("int32", 6, (2,
    // 3)) gives a 2×3 int32 array holding 0 to 5.
    auto make = [&](auto tag) -> PyObject* {
      using T = decltype(tag);
      return matrix ? counting_array<T>(n, {dims[0], dims[1]}) : counting_array<T>(n, {dims[0]});
    };
    if (dtype == "float32") return make(float{});
    if (dtype == "float64") return make(double{});
    if (dtype == "int64") return make(std::int64_t{});
    if (dtype == "int32") return make(std::int32_t{});
    // Only the four names above are known, matched exactly.
    PyErr_SetString(PyExc_ValueError, "unknown dtype");
    return nullptr;
  });
}

// intervals(dtype): [(0, 1), (2, 3), (4, 5)] as an (n, 2) array.
PyObject* intervals(PyObject*, PyObject* arg) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // An identity check against True, so 1 or any other truthy value selects the float32
    // intervals.
    if (arg == Py_True)
      return codec::intervals_to_numpy(std::vector<std::pair<double, double>>{{0, 1}, {2, 3}, {4, 5}});
    return codec::intervals_to_numpy(std::vector<std::pair<float, float>>{{0, 1}, {2, 3}, {4, 5}});
  });
}

// format_named(kind, name): the name read back, or the ValueError of an unknown name.
PyObject* format_named(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> names = {"kind", "name"};
  binding::Args<2> a;
  if (!binding::parse_args("format_named", names, 2, args, nargs, kwnames, a)) return nullptr;
  std::string_view kind, name;
  if (!binding::to_string(a[0], "kind", kind) || !binding::to_string(a[1], "name", name)) return nullptr;
  std::string_view back;
  // Any kind other than "model" is read as a diffusion-format name.
  if (kind == "model") {
    auto f = codec::Format<model::ModelFormat>::named(name);
    // The named lookup has already set the ValueError for an unknown name.
    if (!f) return nullptr;
    back = model::name_of(*f);
  } else {
    auto f = codec::Format<model::DiffusionFormat>::named(name);
    if (!f) return nullptr;
    back = model::name_of(*f);
  }
  return PyUnicode_FromStringAndSize(back.data(), static_cast<Py_ssize_t>(back.size()));
}

// worker_outcome(kind): a worker run whose body records a Python error and
// then throws (0) or fails (1), only fails (2) or returns 7 (3); shows which
// outcome the caller reports.
PyObject* worker_outcome(PyObject*, PyObject* arg) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Kinds 0 and 1 record an error first. Kind 0 throws, and kinds from 1 to 2, as well as
    // negative ones, return the core error. Kinds of 3 and above return 7.
    const long kind = PyLong_AsLong(arg);
    if (kind == -1 && PyErr_Occurred()) return nullptr;
    binding::RunControl control;
    auto outcome = binding::interruptible(control, [&]() -> Result<long> {
      if (kind <= 1) {
        // Held around the C API calls, since they run on the worker thread.
        binding::Attached attached;
        PyErr_SetString(PyExc_ValueError, "recorded on the worker");
        // Marks the Python error set just above as pending for the worker run to report.
        control.failure.record_pending();
      }
      if (kind == 0) throw std::logic_error("a broken invariant");
      if (kind <= 2) return fail(error::invalid_parameter("kind", "a core error"));
      return 7L;
    });
    // An empty outcome means the run ended with the Python exception already set.
    if (!outcome) return nullptr;
    // A Result holding a core error is mapped to its exception.
    if (!*outcome) return raise(outcome->error());
    return PyLong_FromLong(**outcome);
  });
}

// fault_while_holding(online_model): a worker takes the online model's state
// as an update would and then faults; returns whether it got the state.
PyObject* fault_while_holding(PyObject*, PyObject* arg) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Identified by comparing the type's name string, since the class object is not reachable
    // here.
    if (std::string_view(Py_TYPE(arg)->tp_name) != kOnlineModelTypeName) {
      return binding::conversion_error(arg, "an `OnlineModel`", "online_model"), nullptr;
    }
    online::State& state = *OnlineBox::of(arg);
    binding::RunControl control;
    auto outcome = binding::interruptible(control, [&]() -> bool {
      // A refusal (Busy or Poisoned) makes the body return false without faulting.
      auto held = state.try_hold();
      if (!held) return false;
      // Thrown while the Held handle is alive. Its destructor sees more uncaught exceptions than
      // at creation, so it poisons the state and then releases the lock, and every later try_hold
      // answers Poisoned.
      throw std::logic_error("a fault while holding the state");
    });
    if (!outcome) return nullptr;
    // A body that ran to its end returned false, giving Python False.
    return PyBool_FromLong(*outcome ? 1 : 0);
  });
}

// The last two rows come from support/helpers.hpp.
PyMethodDef methods[] = {
    {"internal_fault_class", internal_fault_class, METH_NOARGS,
     "internal_fault_class()\n--\n\nThe exception class of broken internal invariants."},
    {"raise_error", binding::fastcall(raise_error), METH_FASTCALL | METH_KEYWORDS,
     "raise_error(kind)\n--\n\nRaises a sample core error of the given kind (tests)."},
    {"raise_native_exception", raise_native_exception, METH_O,
     "raise_native_exception(message)\n--\n\nThrows a native exception (tests)."},
    {"format_number", format_number, METH_O, "format_number(value)\n--\n\nA number in the style of messages (tests)."},
    {"result_array", binding::fastcall(result_array), METH_FASTCALL | METH_KEYWORDS,
     "result_array(dtype, n_values, shape)\n--\n\nValues 0..n-1 handed to NumPy as a result array (tests)."},
    {"intervals", intervals, METH_O, "intervals(float64)\n--\n\nThree intervals as an (n, 2) result array (tests)."},
    {"format_named", binding::fastcall(format_named), METH_FASTCALL | METH_KEYWORDS,
     "format_named(kind, name)\n--\n\nA model (\"model\") or generator-file format name read back (tests)."},
    {"worker_outcome", worker_outcome, METH_O,
     "worker_outcome(kind)\n--\n\nThe outcome of a worker run that faults or fails in the given way (tests)."},
    {"fault_while_holding", fault_while_holding, METH_O,
     "fault_while_holding(online_model)\n--\n\nA worker that holds the online model's state faults (tests)."},
    {"model_bytes", support::model_bytes, METH_O,
     "model_bytes(recipe)\n--\n\nNative bytes of a small hand-built model described by `recipe` (tests)."},
    {"train_phases", binding::fastcall(support::train_phases), METH_FASTCALL | METH_KEYWORDS,
     "train_phases(params, dtrain, num_boost_round)\n--\n\nSeconds per training phase of one run (benchmarks)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// A size of 0 means no per-module state; the slots table makes this multi-phase initialisation.
PyModuleDef support_def = {PyModuleDef_HEAD_INIT, "_support", "", 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kelvara::python

// Returns the definition for the interpreter to initialise, with no module created here.
PyMODINIT_FUNC PyInit__support() { return PyModuleDef_Init(&kelvara::python::support_def); }
