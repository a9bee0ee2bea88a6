// Conversions shared by every class of the module: NumPy input arrays read in
// place, owned native buffers handed to NumPy without a copy, optional keys of
// request mappings, integer lists, and format names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/ref.hpp"
#include "model/io/format.hpp"
#include "model/io/generator_format.hpp"
#include "numpy_api.hpp"

namespace kelvara::python::codec {

// Fetches NumPy's C API on first use; false with the internal-fault exception
// set when NumPy or its array-API capsule is unavailable.
bool ensure_numpy();

// The input array kinds: element type and number of dimensions.
enum class ArrayKind {
  FloatVector,  // float32, 1-D
  FloatArray,   // float32, any number of dimensions
  FloatMatrix,  // float32, 2-D
};

// Argument conversion of an input array: `value` must be a NumPy array of the
// kind's element type (by NumPy's equivalence test, so nothing is converted)
// and dimensions. On failure sets the refusal "`{name}` must be a
// one-dimensional float32 NumPy array, got ..." (binding::wrong_type);
// as_array also adds the note naming `param`.
bool check_array(PyObject* value, ArrayKind kind, std::string_view name, PyArrayObject*& out);
bool as_array(PyObject* value, ArrayKind kind, std::string_view param, PyArrayObject*& out);

// The array's elements in C order, in place. Refuses (TypeError) an array that
// is not C-contiguous ("{name} must be a C-contiguous array") or misaligned.
std::optional<std::span<const float>> row_major_f32(PyArrayObject* array, std::string_view name);

// Row indices and timestamps, wherever they are taken: a one-dimensional
// NumPy array of any integer dtype, as int64 values without loss (an int64
// C-contiguous array read in place, any other copied). Another object is
// binding::wrong_type's TypeError; a value at or past 2^63 is refused as
// KelvaraError naming `{name}[i]`. Null with the refusal set, no note.
struct Int64Vector {
  binding::Ref array;  // owns `values`
  std::span<const std::int64_t> values;
};
std::optional<Int64Vector> int64_vector(PyObject* value, std::string_view name);

// A float32 vector (width 1) or matrix (width = its columns), in place.
struct VectorOrMatrix {
  std::span<const float> values;
  std::size_t width = 1;
};
std::optional<VectorOrMatrix> row_major_vector_or_matrix(PyArrayObject* array, std::string_view name);

// A writeable C-ordered array of `shape` over `buffer`, which it takes over
// without copying (a holder owning the buffer is the array's base). Refuses a
// shape whose product differs from the buffer's length.
PyObject* to_numpy(std::vector<float> buffer, std::initializer_list<npy_intp> shape);
PyObject* to_numpy(std::vector<double> buffer, std::initializer_list<npy_intp> shape);
PyObject* to_numpy(std::vector<std::int64_t> buffer, std::initializer_list<npy_intp> shape);
PyObject* to_numpy(std::vector<std::int32_t> buffer, std::initializer_list<npy_intp> shape);
// The same with a shape whose rank is known only at run time.
PyObject* to_numpy(std::vector<float> buffer, std::span<const npy_intp> shape);
PyObject* to_numpy(std::vector<double> buffer, std::span<const npy_intp> shape);

// Leaf indices: unsigned 32-bit values handed over as an int32 array, which
// the caller has checked they fit (no copy).
PyObject* to_numpy_int32(std::vector<std::uint32_t> buffer, std::initializer_list<npy_intp> shape);
// Row indices: unsigned 64-bit values handed over as an int64 array, which
// the caller has checked they fit (no copy).
PyObject* to_numpy_int64(std::vector<std::uint64_t> buffer, std::initializer_list<npy_intp> shape);

// An (n, 2) array: lower bounds in column 0, upper bounds in column 1.
PyObject* intervals_to_numpy(const std::vector<std::pair<float, float>>& intervals);
PyObject* intervals_to_numpy(const std::vector<std::pair<double, double>>& intervals);

// A dict, or an instance of collections.abc.Mapping. A failing isinstance
// check is reported as unraisable and counts as no mapping.
bool is_mapping(PyObject* value);

// What a request or meta-information argument may be: a mapping
// (is_mapping), or another object with item access that is no str, bytes,
// list, tuple or NumPy array or scalar (those take integer indices only),
// read key by key. None is not.
bool takes_keys(PyObject* value);

// A Python bool or a NumPy boolean scalar; anything else (integers included)
// is the conversion TypeError with the note naming `param`.
bool to_flag(PyObject* value, std::string_view param, bool& out);

// A one-dimensional float64 array-like, read by index: a float64 vector in
// place (any strides), any other object through numpy.asarray(value,
// float64), which must give one dimension. Holds the array it reads.
class DoubleVector {
 public:
  std::size_t size() const { return size_; }
  double operator[](std::size_t i) const {
    double v;  // copied: a view may be unaligned
    std::memcpy(&v, data_ + static_cast<npy_intp>(i) * stride_, sizeof v);
    return v;
  }

 private:
  friend std::optional<DoubleVector> as_double_vector(PyObject* value, std::string_view param);
  binding::Ref array_;
  const char* data_ = nullptr;
  npy_intp stride_ = 0;
  std::size_t size_ = 0;
};

// The conversion of a `DoubleVector` argument; TypeError naming `param` when
// the value cannot be made a one-dimensional float64 array.
std::optional<DoubleVector> as_double_vector(PyObject* value, std::string_view param);

// Looks up an optional key of a request mapping by item access. `out` stays
// empty when the mapping is None, lacks the key (KeyError) or maps it to None
// (unless `none_is_absent` is false: then `out` holds None). Any other
// failure of the lookup (a non-mapping, a raising __getitem__,
// KeyboardInterrupt...) returns false with the exception set and the note
// naming `param`, so a broken mapping never silently drops a field.
bool read_optional(PyObject* mapping, const char* key, std::string_view param, binding::Ref& out,
                   bool none_is_absent = true);

// The first key of a request mapping that is none of `known`, as the message
// "unknown key `{}`" followed by " (did you mean `{}`?)" when a known key is
// a slip away (a swap of neighbours counting as one slip), else by
// " (expected one of `{}`, ...)"; a key that is no str is shown by its repr.
// `message` stays empty when every key is known, and for None and objects
// that are no Mapping and have no keys() method (they are read key by key and
// list no keys). Returns false with the exception set when the keys cannot be
// listed (the note names `param`).
bool unknown_key(PyObject* mapping, std::span<const std::string_view> known, std::string_view param,
                 std::optional<std::string>& message);

// The items of a sequence that is not a string, as a tuple snapshot; null
// with the refusal "`{name}` must be {expected}, got ..." otherwise.
binding::Ref sequence_items(PyObject* value, std::string_view name, std::string_view expected);

// A sequence (not a string) of non-negative integers; false with the
// refusal of the sequence or of the item `{name}[i]` set (no note).
bool to_u64_list(PyObject* value, std::string_view name, std::vector<std::uint64_t>& out);

// A user-facing format name turned into a format value. On an unknown name
// sets ValueError "unknown model format "{name}"; expected ..." and returns
// nothing. Names are compared exactly ("auto" is the readers' business).
template <class F>
struct Format {
  static std::optional<F> named(std::string_view name);
};

template <>
std::optional<model::ModelFormat> Format<model::ModelFormat>::named(std::string_view name);
template <>
std::optional<model::DiffusionFormat> Format<model::DiffusionFormat>::named(std::string_view name);

}  // namespace kelvara::python::codec
