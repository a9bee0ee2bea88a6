/*
 * Implements the module's conversions between Python objects and native data. NumPy's C API is
 * fetched lazily by ensure_numpy, which most conversions call first, guarded by an atomic flag and
 * a mutex. Input arrays are checked for dtype and rank and then read in place as spans. Output
 * vectors move into a heap-owned vector inside a capsule that becomes the NumPy array's base, so
 * releasing the array frees the buffer. Request mappings are read key by key, with KeyError
 * meaning absence, and an unknown key yields a single message carrying either a close spelling or
 * the full list of known keys.
 */
#define KELVARA_NUMPY_API_OWNER
#include "codec.hpp"

#include "error/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "error/suggest.hpp"
#include "errors.hpp"

namespace kelvara::python::codec {
namespace {

using binding::Ref;

// Set only after the array API loads; the release store pairs with acquire loads so a thread that
// sees true also sees the loaded API.
std::atomic<bool> numpy_ready{false};
std::mutex numpy_mutex;

// "TypeName: message" of the pending exception, which is cleared.
std::string describe_pending() {
  // take_exception clears the pending exception, so the description returns with nothing pending.
  Ref exc = Ref::steal(binding::take_exception());
  if (!exc) return "unknown error";
  std::string out = Py_TYPE(exc.get())->tp_name;
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // A failed str() or UTF-8 conversion clears its own error, and the text is then just the type
  // name.
  if (msg == nullptr) PyErr_Clear();
  if (msg != nullptr && *msg != '\0') out += std::string(": ") + msg;
  return out;
}

struct KindInfo {
  int typenum;
  int ndim;  // -1: any
  const char* expected;
};

KindInfo info_of(ArrayKind kind) {
  switch (kind) {
    case ArrayKind::FloatVector: return {NPY_FLOAT32, 1, "a one-dimensional float32 NumPy array"};
    case ArrayKind::FloatArray: return {NPY_FLOAT32, -1, "a float32 NumPy array"};
    case ArrayKind::FloatMatrix: return {NPY_FLOAT32, 2, "a two-dimensional float32 NumPy array"};
  }
  // Reached only for a value outside the listed enumerators.
  return {NPY_FLOAT32, -1, "a NumPy array"};
}

template <class T>
std::optional<std::span<const T>> row_major(PyArrayObject* array, std::string_view name) {
  if (!PyArray_IS_C_CONTIGUOUS(array)) {
    const std::string message = std::string(name) + " must be a C-contiguous array";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return std::nullopt;
  }
  const npy_intp size = PyArray_SIZE(array);
  // An empty array gives an empty span without consulting its data pointer or alignment.
  if (size == 0) return std::span<const T>();
  if (PyArray_ISALIGNED(array) && PyArray_DATA(array) != nullptr) {
    return std::span<const T>(static_cast<const T*>(PyArray_DATA(array)), static_cast<std::size_t>(size));
  }
  PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
  return std::nullopt;
}

// The shape {3, 4} gives "[3, 4]".
std::string shape_text(std::span<const npy_intp> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

constexpr const char* kHolderName = "kelvara.buffer";

template <class T>
void free_holder(PyObject* capsule) {
  // The capsule's destructor, run when the array drops its base, frees the vector.
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, kHolderName));
}

template <class T>
PyObject* to_numpy_of(std::vector<T> buffer, std::span<const npy_intp> shape, int typenum) {
  if (!ensure_numpy()) return nullptr;
  // Dimensions are non-negative; an overflowing product cannot match a real buffer.
  unsigned __int128 product = 1;
  bool negative = false;
  for (npy_intp d : shape) {
    negative |= d < 0;
    product = product * static_cast<unsigned __int128>(d < 0 ? 0 : d);
    if (product > (static_cast<unsigned __int128>(1) << 64)) product = static_cast<unsigned __int128>(1) << 64;
  }
  if (negative || product != buffer.size()) {
    return raise(refuse(
        fmt::format("unexpected result shape: {} values cannot take the shape {}", buffer.size(), shape_text(shape))));
  }
  const int nd = static_cast<int>(shape.size());
  npy_intp* dims = const_cast<npy_intp*>(shape.data());
  // An empty buffer needs no holder; NumPy allocates the zero-sized array itself.
  if (buffer.empty()) return PyArray_SimpleNew(nd, dims, typenum);
  auto* owned = new std::vector<T>(std::move(buffer));
  Ref holder = Ref::steal(PyCapsule_New(owned, kHolderName, &free_holder<T>));
  // Until the capsule exists the vector is owned here and deleted on failure; afterwards the
  // capsule owns it, and a failed array creation frees it through the holder's Ref.
  if (!holder) {
    delete owned;
    return nullptr;
  }
  Ref array = Ref::steal(PyArray_SimpleNewFromData(nd, dims, typenum, owned->data()));
  if (!array) return nullptr;
  // Steals the holder's reference, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.release()) < 0) return nullptr;
  return array.release();
}

template <class T>
PyObject* intervals_of(const std::vector<std::pair<T, T>>& intervals, int typenum) {
  // Pairs flatten row by row: {(1, 2), (3, 4)} gives [1, 2, 3, 4] with shape (2, 2).
  std::vector<T> flat;
  flat.reserve(intervals.size() * 2);
  for (const auto& [lower, upper] : intervals) {
    flat.push_back(lower);
    flat.push_back(upper);
  }
  const std::array<npy_intp, 2> shape = {static_cast<npy_intp>(intervals.size()), 2};
  return to_numpy_of(std::move(flat), shape, typenum);
}

// Errors a conversion may raise that stand for "wrong value"; anything else
// (MemoryError, KeyboardInterrupt...) propagates unwrapped.
bool is_conversion_error_pending() {
  PyObject* exc = PyErr_Occurred();
  // KeyboardInterrupt and SystemExit are no Exception subclasses, so only MemoryError needs
  // excluding.
  return exc != nullptr && PyErr_GivenExceptionMatches(exc, PyExc_Exception) &&
         !PyErr_GivenExceptionMatches(exc, PyExc_MemoryError);
}

}  // namespace

bool ensure_numpy() {
  // Fast path without the lock once NumPy is ready.
  if (numpy_ready.load(std::memory_order_acquire)) return true;
  // Wait for the lock detached, so a thread importing NumPy while holding it
  // can always get the interpreter back.
  std::unique_lock lock(numpy_mutex, std::defer_lock);
  Py_BEGIN_ALLOW_THREADS lock.lock();
  // Checked again under the lock because another thread may have finished the import while this
  // one waited.
  Py_END_ALLOW_THREADS if (numpy_ready.load(std::memory_order_acquire)) return true;
  if (_import_array() < 0) {
    // The import's pending exception is consumed into the fault's message.
    binding::raise_fault("Failed to access NumPy array API capsule: " + describe_pending());
    return false;
  }
  numpy_ready.store(true, std::memory_order_release);
  return true;
}

bool check_array(PyObject* value, ArrayKind kind, std::string_view name, PyArrayObject*& out) {
  if (!ensure_numpy()) return false;
  const KindInfo info = info_of(kind);
  if (PyArray_Check(value)) {
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    PyArray_Descr* wanted = PyArray_DescrFromType(info.typenum);
    // The wanted descriptor is a new reference, released right after the equivalence test.
    const bool same_type = wanted != nullptr && PyArray_EquivTypes(PyArray_DESCR(array), wanted);
    Py_XDECREF(wanted);
    if (same_type && (info.ndim < 0 || PyArray_NDIM(array) == info.ndim)) {
      out = array;
      return true;
    }
  }
  // Reached too for an array of the wrong dtype or rank, not only for a non-array.
  return binding::wrong_type(name, value, info.expected);
}

bool as_array(PyObject* value, ArrayKind kind, std::string_view param, PyArrayObject*& out) {
  if (!ensure_numpy()) return false;
  if (check_array(value, kind, param, out)) return true;
  // The note naming `param` is added only on failure.
  binding::add_processing_note(param);
  return false;
}

std::optional<std::span<const float>> row_major_f32(PyArrayObject* array, std::string_view name) {
  return row_major<float>(array, name);
}

std::optional<Int64Vector> int64_vector(PyObject* value, std::string_view name) {
  if (!ensure_numpy()) return std::nullopt;
  auto* source = reinterpret_cast<PyArrayObject*>(value);
  // `source` is read only after PyArray_Check passes, by short-circuit.
  if (!PyArray_Check(value) || PyArray_NDIM(source) != 1 || !PyArray_ISINTEGER(source)) {
    binding::wrong_type(name, value, "a one-dimensional NumPy array of integers (any integer dtype)");
    return std::nullopt;
  }
  constexpr int kFlags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;
  // Only an unsigned 64-bit value can lie past int64's range; NumPy's cast
  // would wrap it, so those are read as they are first.
  if (PyArray_ISUNSIGNED(source) && PyArray_ITEMSIZE(source) == sizeof(std::uint64_t)) {
    Ref u = Ref::steal(PyArray_FromAny(value, PyArray_DescrFromType(NPY_UINT64), 1, 1, kFlags, nullptr));
    if (!u) return std::nullopt;
    const auto* data = static_cast<const std::uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(u.get())));
    const auto n = static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(u.get())));
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] > kMax) {
        raise(refuse(fmt::format("`{}[{}]` must be below 2^63, got {}", name, i, data[i])));
        return std::nullopt;
      }
    }
  }
  Int64Vector out;
  out.array =
      Ref::steal(PyArray_FromAny(value, PyArray_DescrFromType(NPY_INT64), 1, 1, kFlags | NPY_ARRAY_FORCECAST, nullptr));
  if (!out.array) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(out.array.get());
  const auto n = static_cast<std::size_t>(PyArray_SIZE(array));
  // An empty array leaves `values` empty without reading its data pointer.
  if (n > 0) out.values = {static_cast<const std::int64_t*>(PyArray_DATA(array)), n};
  return out;
}

std::optional<VectorOrMatrix> row_major_vector_or_matrix(PyArrayObject* array, std::string_view name) {
  VectorOrMatrix out;
  const int nd = PyArray_NDIM(array);
  // A 2-D array gives its column count as width, so shape (5, 3) has width 3 and 15 values; a 1-D
  // one keeps width 1.
  if (nd == 2) {
    out.width = static_cast<std::size_t>(PyArray_DIM(array, 1));
  } else if (nd != 1) {
    const std::span<const npy_intp> shape(PyArray_DIMS(array), static_cast<std::size_t>(nd));
    raise(refuse(fmt::format("{} must be 1-D or 2-D, got shape {}", name, shape_text(shape))));
    return std::nullopt;
  }
  // Contiguity is checked only after the rank is accepted, so a 3-D array reports its shape first.
  auto values = row_major<float>(array, name);
  if (!values) return std::nullopt;
  out.values = *values;
  return out;
}

PyObject* to_numpy(std::vector<float> buffer, std::initializer_list<npy_intp> shape) {
  return to_numpy_of(std::move(buffer), std::span<const npy_intp>(shape.begin(), shape.size()), NPY_FLOAT32);
}
PyObject* to_numpy(std::vector<double> buffer, std::initializer_list<npy_intp> shape) {
  return to_numpy_of(std::move(buffer), std::span<const npy_intp>(shape.begin(), shape.size()), NPY_FLOAT64);
}
PyObject* to_numpy(std::vector<std::int64_t> buffer, std::initializer_list<npy_intp> shape) {
  return to_numpy_of(std::move(buffer), std::span<const npy_intp>(shape.begin(), shape.size()), NPY_INT64);
}
PyObject* to_numpy(std::vector<std::int32_t> buffer, std::initializer_list<npy_intp> shape) {
  return to_numpy_of(std::move(buffer), std::span<const npy_intp>(shape.begin(), shape.size()), NPY_INT32);
}

PyObject* to_numpy(std::vector<float> buffer, std::span<const npy_intp> shape) {
  return to_numpy_of(std::move(buffer), shape, NPY_FLOAT32);
}
PyObject* to_numpy(std::vector<double> buffer, std::span<const npy_intp> shape) {
  return to_numpy_of(std::move(buffer), shape, NPY_FLOAT64);
}

PyObject* to_numpy_int32(std::vector<std::uint32_t> buffer, std::initializer_list<npy_intp> shape) {
  // The unsigned values are handed over as int32 bit for bit; the assertion pins equal element
  // sizes.
  static_assert(sizeof(std::uint32_t) == sizeof(std::int32_t));
  return to_numpy_of(std::move(buffer), std::span<const npy_intp>(shape.begin(), shape.size()), NPY_INT32);
}

PyObject* to_numpy_int64(std::vector<std::uint64_t> buffer, std::initializer_list<npy_intp> shape) {
  static_assert(sizeof(std::uint64_t) == sizeof(std::int64_t));
  return to_numpy_of(std::move(buffer), std::span<const npy_intp>(shape.begin(), shape.size()), NPY_INT64);
}

PyObject* intervals_to_numpy(const std::vector<std::pair<float, float>>& intervals) {
  return intervals_of(intervals, NPY_FLOAT32);
}
PyObject* intervals_to_numpy(const std::vector<std::pair<double, double>>& intervals) {
  return intervals_of(intervals, NPY_FLOAT64);
}

bool is_mapping(PyObject* value) {
  if (PyDict_Check(value)) return true;
  // For anything but a dict, collections.abc is imported on every call.
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  Ref mapping = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : Ref();
  const int found = mapping ? PyObject_IsInstance(value, mapping.get()) : -1;
  // A failed import or isinstance check is reported unraisable and cleared, and the value counts
  // as no mapping.
  if (found < 0) {
    PyErr_WriteUnraisable(value);
    return false;
  }
  return found == 1;
}

bool takes_keys(PyObject* value) {
  if (is_mapping(value)) return true;
  // These types pass the mapping check yet take integer indices only; None is excluded outright.
  if (value == Py_None || !PyMapping_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value) ||
      PyByteArray_Check(value) || PyList_Check(value) || PyTuple_Check(value)) {
    return false;
  }
  // NumPy's arrays and scalars index by position, and their refusal of a
  // string key would name neither the argument nor what it must be.
  if (!ensure_numpy()) {
    PyErr_WriteUnraisable(value);
    return false;
  }
  // NumPy arrays and scalars pass PyMapping_Check but index by position.
  return !PyArray_Check(value) && !PyArray_IsAnyScalar(value);
}

bool to_flag(PyObject* value, std::string_view param, bool& out) {
  if (PyBool_Check(value)) {
    out = value == Py_True;
    return true;
  }
  if (!ensure_numpy()) return false;
  // Integers, even 0 and 1, are refused; only NumPy's boolean scalar joins the Python bool.
  if (PyArray_IsScalar(value, Bool)) {
    out = PyObject_IsTrue(value) == 1;
    return true;
  }
  return binding::conversion_error(value, "a bool", param);
}

std::optional<DoubleVector> as_double_vector(PyObject* value, std::string_view param) {
  if (!ensure_numpy()) return std::nullopt;
  // Without requirements NumPy hands back a float64 array as it is (no copy,
  // strides kept) and converts anything else into a new array.
  Ref array = Ref::steal(PyArray_FromAny(value, PyArray_DescrFromType(NPY_FLOAT64), 0, 0, 0, nullptr));
  // An array of another rank, 0-D or 2-D, means the conversion worked but the shape is wrong.
  if (!array || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array.get())) != 1) {
    // Conversion errors and wrong ranks become the uniform TypeError; MemoryError,
    // KeyboardInterrupt and the like pass through untouched.
    if (array || is_conversion_error_pending()) {
      PyErr_Clear();
      binding::conversion_error(value, "a one-dimensional array of numbers", param);
    }
    return std::nullopt;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(array.get());
  DoubleVector out;
  out.data_ = static_cast<const char*>(PyArray_DATA(a));
  // The stride is in bytes: a view of every other float64 has stride 16.
  out.stride_ = PyArray_STRIDE(a, 0);
  out.size_ = static_cast<std::size_t>(PyArray_DIM(a, 0));
  out.array_ = std::move(array);
  return out;
}

bool read_optional(PyObject* mapping, const char* key, std::string_view param, Ref& out, bool none_is_absent) {
  // Reset first so every path that finds nothing leaves `out` empty.
  out = Ref();
  if (mapping == nullptr || mapping == Py_None) return true;
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return false;
  Ref value = Ref::steal(PyObject_GetItem(mapping, name.get()));
  if (!value) {
    // Subclasses of KeyError count as absence too.
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      return true;
    }
    binding::add_processing_note(param);
    return false;
  }
  // With `none_is_absent`, None leaves `out` empty; otherwise `out` holds None.
  if (value.get() != Py_None || !none_is_absent) out = std::move(value);
  return true;
}

bool unknown_key(PyObject* mapping, std::span<const std::string_view> known, std::string_view param,
                 std::optional<std::string>& message) {
  message.reset();
  if (mapping == nullptr || mapping == Py_None) return true;
  if (!is_mapping(mapping)) {
    // Another object lists its keys when it has a keys() method.
    Ref keys_method = Ref::steal(PyObject_GetAttrString(mapping, "keys"));
    // An object without keys() is read key by key and has nothing to list: the AttributeError is
    // cleared and `message` stays empty, while any other lookup error fails with the note.
    if (!keys_method || !PyCallable_Check(keys_method.get())) {
      if (!keys_method && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        binding::add_processing_note(param);
        return false;
      }
      PyErr_Clear();
      return true;
    }
  }
  Ref keys = Ref::steal(PyMapping_Keys(mapping));
  if (!keys) {
    binding::add_processing_note(param);
    return false;
  }
  Ref iter = Ref::steal(PyObject_GetIter(keys.get()));
  if (!iter) return false;
  // The loop ends at the first unknown key; PyIter_Next also returns null on an error, which the
  // final check tells apart.
  while (Ref key = Ref::steal(PyIter_Next(iter.get()))) {
    std::string shown;
    std::optional<std::string_view> suggestion;
    if (PyUnicode_Check(key.get())) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key.get(), &size);
      if (text == nullptr) return false;
      const std::string_view name(text, static_cast<std::size_t>(size));
      // Known keys match exactly, case included.
      if (std::ranges::find(known, name) != known.end()) continue;
      shown = name;
      // A swap of neighbours counts as one edit, so "detph" can suggest "depth".
      suggestion = error::closest_name(name, known, error::Edits::WithSwaps);
    } else {
      Ref repr = Ref::steal(PyObject_Repr(key.get()));
      const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
      // A failing repr() returns false with its exception set.
      if (text == nullptr) return false;
      shown = text;
    }
    std::string out = fmt::format("unknown key `{}`", shown);
    if (suggestion) {
      out += fmt::format(" (did you mean `{}`?)", *suggestion);
    } else {
      // Nothing is close enough to guess at; the keys are few enough to list.
      out += " (expected one of ";
      // With known keys {a, b} the message ends " (expected one of `a`, `b`)".
      for (std::size_t i = 0; i < known.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", known[i]);
      out += ")";
    }
    message = std::move(out);
    return true;
  }
  // False only when iteration ended with an error.
  return !PyErr_Occurred();
}

Ref sequence_items(PyObject* value, std::string_view name, std::string_view expected) {
  if (!ensure_numpy()) return Ref();
  // A zero-dimensional NumPy array passes the sequence check but has no items.
  const bool scalar_array = PyArray_Check(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 0;
  if (PyUnicode_Check(value) || !PySequence_Check(value) || scalar_array) {
    binding::wrong_type(name, value, expected);
    return Ref();
  }
  // A tuple snapshot: another thread may change a list while it is read.
  return Ref::steal(PySequence_Tuple(value));
}

bool to_u64_list(PyObject* value, std::string_view name, std::vector<std::uint64_t>& out) {
  Ref items = sequence_items(value, name, "a sequence of integers");
  if (!items) return false;
  // The snapshot is a tuple, so its size and items are read without further checks.
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    unsigned long long v = 0;
    // Each item is named by its index, such as "ids[2]", in its refusal.
    if (!binding::u64_value(PyTuple_GET_ITEM(items.get(), i), fmt::format("{}[{}]", name, i), v)) return false;
    out.push_back(v);
  }
  return true;
}

template <>
std::optional<model::ModelFormat> Format<model::ModelFormat>::named(std::string_view name) {
  // The comparison is exact; an unmatched name falls through to the ValueError.
  for (model::ModelFormat f : model::kModelFormats) {
    if (model::name_of(f) == name) return f;
  }
  const std::string message = "unknown model format " + error::quoted(name) +
                              "; expected \"binary\", \"json\", \"xgboost-json\", \"xgboost-ubjson\" or (to load) "
                              "\"lightgbm\"";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

template <>
std::optional<model::DiffusionFormat> Format<model::DiffusionFormat>::named(std::string_view name) {
  for (model::DiffusionFormat f : model::kDiffusionFormats) {
    if (model::name_of(f) == name) return f;
  }
  const std::string message = "unknown model format " + error::quoted(name) + "; expected \"binary\" or \"json\"";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

}  // namespace kelvara::python::codec
