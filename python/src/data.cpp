// `_kelvara.DMatrix`: construction from NumPy arrays (dense or CSR), the
// meta-information mapping, changed copies, row subsets and read-back.
#include "data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <vector>

#include "binding/args.hpp"
#include "binding/detach.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/list.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "codec.hpp"
#include "error/alloc.hpp"
#include "errors.hpp"

namespace kelvara::python {
namespace {

using binding::Ref;
using codec::ArrayKind;
using data::DMatrix;
using Box = binding::Boxed<DMatrix>;
// A matrix, or the exception to raise once reattached.
using Built = std::expected<DMatrix, PendingError>;

// The argument name used in every note and error raised while `info` is read.
constexpr const char* kInfoParam = "info";
// The keys of the meta-information mapping, in reading order.
constexpr std::array<std::string_view, 7> kInfoKeys = {"label",        "weight",          "base_margin", "group",
                                                       "label_bounds", "feature_weights", "categorical"};

// The `info` mapping, converted key by key; arrays are type-checked, not yet viewed.
struct Info {
  // A reference to the label array, type-checked but not yet viewed.
  Ref label;
  Ref weight;
  Ref base_margin;
  // Group sizes, present only when `info` had the key.
  std::optional<std::vector<std::uint64_t>> group;
  // `lower` and `upper` come from the `label_bounds` pair and are set together or not at all.
  Ref lower;
  Ref upper;
  Ref feature_weights;
  // Categorical column ids, present only when `info` had the key.
  std::optional<std::vector<std::uint64_t>> categorical;
};

// The arrays of `Info` as in-place views; lives for one call.
struct InfoSlices {
  // Views into the arrays that `Info` holds, so an `InfoSlices` must not outlive the `Info` it was
  // made from.
  std::optional<codec::VectorOrMatrix> label;
  std::optional<std::span<const float>> base_margin;
  std::optional<std::span<const float>> lower;
  std::optional<std::span<const float>> upper;
  std::optional<std::span<const float>> weight;
  std::optional<std::span<const float>> feature_weights;
  // Points at the optional inside `Info`; null until `slices_of` sets it.
  const std::optional<std::vector<std::uint64_t>>* group = nullptr;
  const std::optional<std::vector<std::uint64_t>>* categorical = nullptr;
};

// Every refusal while `info` is read carries the note naming it.
bool refused() {
  // Returns false so that it can end a `||` chain after a converter that has already raised.
  binding::add_processing_note(kInfoParam);
  return false;
}

// A missing key leaves `out` empty and succeeds. A present value must be an array of `kind`, or
// the refusal gets the `info` note.
bool read_array(PyObject* info, const char* key, ArrayKind kind, Ref& out) {
  if (!codec::read_optional(info, key, kInfoParam, out)) return false;
  PyArrayObject* array = nullptr;
  return !out || codec::check_array(out.get(), kind, key, array) || refused();
}

// A present value must convert to a list of unsigned integers, kept in `out`; a refusal gets the
// `info` note.
bool read_list(PyObject* info, const char* key, std::optional<std::vector<std::uint64_t>>& out) {
  Ref value;
  if (!codec::read_optional(info, key, kInfoParam, value)) return false;
  if (!value) return true;
  return codec::to_u64_list(value.get(), key, out.emplace()) || refused();
}

// Checks shape only: a two-item tuple of float32 vectors. A list is a type error, a tuple of three
// a length error.
bool bounds_pair(PyObject* pair) {
  constexpr std::string_view expected = "a tuple `(lower, upper)` of float32 arrays";
  if (!PyTuple_Check(pair)) return binding::wrong_type("label_bounds", pair, expected);
  if (PyTuple_GET_SIZE(pair) != 2) return binding::wrong_length("label_bounds", pair, expected);
  PyArrayObject* array = nullptr;
  // The second item is checked only when the first passes.
  return codec::check_array(PyTuple_GET_ITEM(pair, 0), ArrayKind::FloatVector, "label_bounds[0]", array) &&
         codec::check_array(PyTuple_GET_ITEM(pair, 1), ArrayKind::FloatVector, "label_bounds[1]", array);
}

bool read_bounds(PyObject* info, Info& out) {
  Ref value;
  if (!codec::read_optional(info, "label_bounds", kInfoParam, value)) return false;
  if (!value) return true;
  PyObject* pair = value.get();
  // A bad pair is refused with the `info` note added.
  if (!bounds_pair(pair)) return refused();
  // Both bounds are kept only after the whole pair has passed.
  out.lower = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
  out.upper = Ref::borrow(PyTuple_GET_ITEM(pair, 1));
  return true;
}

// A key outside the seven would otherwise be ignored, so a misspelt "label"
// would leave the matrix without labels and nothing would say why: it is
// refused as invalid data, with the closest key suggested.
bool check_info_keys(PyObject* info) {
  // Looks for a key that is not one of the seven; `unknown` stays empty when there is none.
  std::optional<std::string> unknown;
  if (!codec::unknown_key(info, kInfoKeys, kInfoParam, unknown)) return false;
  if (!unknown) return true;
  raise(error::invalid_data(kInfoParam, *unknown));
  return false;
}

// Keys in their fixed order; the first failure ends the reading.
bool read_info(PyObject* info, Info& out) {
  // None stands for no fields at all; anything else must take keys like a dict.
  if (info != Py_None && !codec::takes_keys(info)) {
    return binding::conversion_error(info, "None or a dict", kInfoParam);
  }
  // Keys are checked first, so a misspelt key is refused before any field is converted. The fields
  // are then read in kInfoKeys order, and the first failure stops the rest.
  return check_info_keys(info) && read_array(info, "label", ArrayKind::FloatArray, out.label) &&
         read_array(info, "weight", ArrayKind::FloatVector, out.weight) &&
         read_array(info, "base_margin", ArrayKind::FloatArray, out.base_margin) &&
         read_list(info, "group", out.group) && read_bounds(info, out) &&
         read_array(info, "feature_weights", ArrayKind::FloatVector, out.feature_weights) &&
         read_list(info, "categorical", out.categorical);
}

// Used only on Refs that read_array or read_bounds has already checked.
PyArrayObject* as_array(const Ref& ref) { return reinterpret_cast<PyArrayObject*>(ref.get()); }

// An absent array succeeds with `out` left empty; a present one must be viewable as row-major
// float32.
bool view(const Ref& ref, const char* name, std::optional<std::span<const float>>& out) {
  if (!ref) return true;
  out = codec::row_major_f32(as_array(ref), name);
  return out.has_value();
}

// Turns every present array into a view; a failure returns false with the converter's exception
// set.
bool slices_of(const Info& info, InfoSlices& out) {
  if (info.label) {
    // Labels may be one- or two-dimensional; the width is kept for the matrix setter.
    out.label = codec::row_major_vector_or_matrix(as_array(info.label), "label");
    if (!out.label) return false;
  }
  if (info.base_margin) {
    auto margin = codec::row_major_vector_or_matrix(as_array(info.base_margin), "base_margin");
    if (!margin) return false;
    // Only the values are kept here: on read-back the width is worked out as count over rows.
    out.base_margin = margin->values;
  }
  if (!view(info.lower, "label_lower_bound", out.lower) || !view(info.upper, "label_upper_bound", out.upper) ||
      !view(info.weight, "weight", out.weight) || !view(info.feature_weights, "feature_weights", out.feature_weights)) {
    return false;
  }
  // The lists need no view and are passed by pointer.
  out.group = &info.group;
  out.categorical = &info.categorical;
  return true;
}

// Sets every present field, in a fixed order; the first refusal wins.
Result<DMatrix> apply(DMatrix m, const InfoSlices& s) try {
  // The columns go over as a list: a wide matrix needs no byte per column.
  if (s.categorical && *s.categorical) m = KV_TRY(std::move(m).with_categorical(**s.categorical));
  // Labels go in before groups and weights.
  if (s.label) m = KV_TRY(std::move(m).with_label_matrix(s.label->values, s.label->width));
  // Groups go in before weights because the weight choice below reads them.
  if (s.group && *s.group) m = KV_TRY(std::move(m).with_group_sizes(**s.group));
  if (s.weight) {
    // With 10 rows in 3 groups, 3 weights go per group and 10 go per row. When every group is a
    // single row the count fits both, and the weights are taken per row.
    const auto& groups = m.groups();
    // Weights per query group when the count says so and cannot be read per row.
    if (groups && s.weight->size() == groups->num_groups() && groups->num_groups() != m.n_rows()) {
      m = KV_TRY(std::move(m).with_group_weights(*s.weight));
    } else {
      m = KV_TRY(std::move(m).with_weights(*s.weight));
    }
  }
  if (s.base_margin) m = KV_TRY(std::move(m).with_base_margin(*s.base_margin));
  // `upper` is present whenever `lower` is, since read_bounds fills both.
  if (s.lower) m = KV_TRY(std::move(m).with_label_bounds(*s.lower, *s.upper));
  if (s.feature_weights) m = KV_TRY(std::move(m).with_feature_weights(*s.feature_weights));
  return m;
} catch (...) {
  // Any exception thrown while the setters run goes to out_of_memory_or_rethrow.
  return error::out_of_memory_or_rethrow();
}

// A changed copy: the copy itself may be what runs out of memory.
Result<DMatrix> copy_and_apply(const DMatrix& source, const InfoSlices& s) try {
  // The copy is made inside this try, so its own failure is caught here too.
  return apply(DMatrix(source), s);
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<DMatrix> then_apply(Result<DMatrix> built, const InfoSlices& s) {
  // A failed build passes through untouched.
  if (!built) return built;
  return apply(std::move(*built), s);
}

// The core names the meta-information by its setters' parameters; the caller
// wrote the `info` keys.
Built mapped(Result<DMatrix> r) {
  // A core error naming `group_sizes`, for example, reaches the caller as `group`.
  if (!r)
    return std::unexpected(
        map_err(in_callers_words(r.error(), {{"feature_types", "categorical"}, {"group_sizes", "group"}})));
  return std::move(*r);
}

// Raises a failure; otherwise boxes the new matrix.
PyObject* finish(Built built) {
  if (!built) return raise(built.error());
  return wrap_dmatrix(std::move(*built));
}

// --- static constructors and methods ---

PyObject* dense(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> names = {"data", "missing", "info"};
    binding::Args<3> a;
    if (!binding::parse_args("dense", names, 3, args, nargs, kwnames, a)) return nullptr;
    PyArrayObject* data = nullptr;
    // The data must be a float matrix; its two dimensions become the row and column counts.
    if (!codec::as_array(a[0], ArrayKind::FloatMatrix, "data", data)) return nullptr;
    double missing = 0.0;
    // Read as a double and narrowed to float32 below; a NaN marker stays NaN.
    if (!binding::to_float(a[1], "missing", missing)) return nullptr;
    Info info;
    // `info` is read before the data is viewed, so no view is made until every argument has
    // passed.
    if (!read_info(a[2], info)) return nullptr;
    const auto values = codec::row_major_f32(data, "data");
    if (!values) return nullptr;
    InfoSlices slices;
    if (!slices_of(info, slices)) return nullptr;
    const auto rows = static_cast<std::uint64_t>(PyArray_DIM(data, 0));
    const auto cols = static_cast<std::uint64_t>(PyArray_DIM(data, 1));
    const auto marker = static_cast<float>(missing);
    // Built detached. The views point into arrays held by the arguments and by `info`, which stay
    // alive for the whole call.
    return finish(binding::detached(
        [&] { return mapped(then_apply(DMatrix::from_dense_with_missing(*values, rows, cols, marker), slices)); }));
  });
}

// The tuple (indptr, indices, values) of one-dimensional arrays.
bool csr_parts(PyObject* parts, std::optional<codec::Int64Vector>& indptr, std::optional<codec::Int64Vector>& indices,
               PyArrayObject*& values) {
  constexpr std::string_view expected = "a tuple `(indptr, indices, values)`";
  if (!PyTuple_Check(parts)) return binding::wrong_type("csr", parts, expected);
  if (PyTuple_GET_SIZE(parts) != 3) return binding::wrong_length("csr", parts, expected);
  // Read in the order indptr, indices, values; each step is tested, so the first bad part stops
  // the rest.
  return (indptr = codec::int64_vector(PyTuple_GET_ITEM(parts, 0), "csr.indptr")) &&
         (indices = codec::int64_vector(PyTuple_GET_ITEM(parts, 1), "csr.indices")) &&
         codec::check_array(PyTuple_GET_ITEM(parts, 2), ArrayKind::FloatVector, "csr.values", values);
}

PyObject* csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> names = {"csr", "n_cols", "info"};
    binding::Args<3> a;
    if (!binding::parse_args("csr", names, 3, args, nargs, kwnames, a)) return nullptr;
    PyObject* parts = a[0];
    std::optional<codec::Int64Vector> indptr, indices;
    PyArrayObject* values = nullptr;
    // Any refusal of the tuple gets the note naming `csr`.
    if (!csr_parts(parts, indptr, indices, values)) {
      binding::add_processing_note("csr");
      return nullptr;
    }
    unsigned long long n_cols = 0;
    if (!binding::to_u64(a[1], "n_cols", n_cols)) return nullptr;
    Info info;
    if (!read_info(a[2], info)) return nullptr;
    const auto values_view = codec::row_major_f32(values, "values");
    if (!values_view) return nullptr;
    InfoSlices slices;
    if (!slices_of(info, slices)) return nullptr;
    return finish(binding::detached([&] {
      // indptr and indices go in as int64 views, values as a float32 view.
      return mapped(then_apply(DMatrix::from_csr_i64(indptr->values, indices->values, *values_view, n_cols), slices));
    }));
  });
}

PyObject* with_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"info"};
    binding::Args<1> a;
    if (!binding::parse_args("with_info", names, 1, args, nargs, kwnames, a)) return nullptr;
    Info info;
    if (!read_info(a[0], info)) return nullptr;
    InfoSlices slices;
    if (!slices_of(info, slices)) return nullptr;
    // `self` is only read; the changed copy becomes a new object.
    const DMatrix& source = Box::of(self);
    // Works on a copy, so the matrix behind `self` is left as it was.
    return finish(binding::detached([&] { return mapped(copy_and_apply(source, slices)); }));
  });
}

PyObject* select_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"rows"};
    binding::Args<1> a;
    if (!binding::parse_args("select_rows", names, 1, args, nargs, kwnames, a)) return nullptr;
    // The rows are read as an int64 view; bounds are checked later, in the detached step.
    const std::optional<codec::Int64Vector> view = codec::int64_vector(a[0], "rows");
    if (!view) {
      binding::add_processing_note("rows");
      return nullptr;
    }
    const DMatrix& source = Box::of(self);
    return finish(binding::detached([&]() -> Built {
      std::vector<std::uint64_t> picked;
      picked.reserve(view->values.size());
      for (std::int64_t r : view->values) {
        // Every index must lie in [0, n_rows). For 3 rows, an index of 3 or -1 is refused and
        // nothing is selected.
        if (r < 0 || static_cast<std::uint64_t>(r) >= source.n_rows()) {
          return std::unexpected(refuse(fmt::format("row index {} is out of range for {} rows", r, source.n_rows())));
        }
        picked.push_back(static_cast<std::uint64_t>(r));
      }
      // Errors from the core's selection go through the same renaming as construction.
      return mapped(source.select_rows(picked));
    }));
  });
}

// --- properties ---

PyObject* float_vector(const std::optional<std::vector<float>>& values) {
  // An absent field reads back as None.
  if (!values) Py_RETURN_NONE;
  return codec::to_numpy(*values, {static_cast<npy_intp>(values->size())});
}

// (rows,) for one value per row, else (rows, values / rows).
PyObject* float_rows(const std::vector<float>& values, std::uint64_t rows) {
  // Six values over 3 rows give width 2 and a (3, 2) array; 3 values give a plain (3,) array.
  const std::uint64_t width = values.size() / rows;
  if (width == 1) return codec::to_numpy(values, {static_cast<npy_intp>(rows)});
  return codec::to_numpy(values, {static_cast<npy_intp>(rows), static_cast<npy_intp>(width)});
}

template <class Fn>
PyObject* property(PyObject* self, Fn&& fn) {
  // Runs the getter under guarded, handing it the box's matrix.
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* { return fn(Box::of(self)); });
}

// The counts go out as Python ints directly, without guarded.
PyObject* get_num_row(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(Box::of(self).n_rows()); }
PyObject* get_num_col(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(Box::of(self).n_cols()); }
PyObject* get_label(PyObject* self, void*) {
  return property(self, [](const DMatrix& m) -> PyObject* {
    if (!m.labels()) Py_RETURN_NONE;
    return float_rows(*m.labels(), m.n_rows());
  });
}
PyObject* get_weight(PyObject* self, void*) {
  return property(self, [](const DMatrix& m) { return float_vector(m.weights()); });
}
PyObject* get_base_margin(PyObject* self, void*) {
  return property(self, [](const DMatrix& m) -> PyObject* {
    if (!m.base_margin()) Py_RETURN_NONE;
    return float_rows(*m.base_margin(), m.n_rows());
  });
}
PyObject* get_label_lower_bound(PyObject* self, void*) {
  return property(self, [](const DMatrix& m) { return float_vector(m.label_lower_bound()); });
}
PyObject* get_label_upper_bound(PyObject* self, void*) {
  return property(self, [](const DMatrix& m) { return float_vector(m.label_upper_bound()); });
}
PyObject* get_feature_weights(PyObject* self, void*) {
  return property(self, [](const DMatrix& m) { return float_vector(m.feature_weights()); });
}

PyObject* int_list(const std::vector<std::uint64_t>& values) {
  return binding::list_of(values, [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
}

PyObject* get_group(PyObject* self, void*) {
  return property(self, [](const DMatrix& m) -> PyObject* {
    if (!m.groups()) Py_RETURN_NONE;
    std::vector<std::uint64_t> sizes;
    // Group sizes are recovered from the ranges: [0, 4) and [4, 10) give [4, 6].
    for (const auto& [begin, end] : m.groups()->iter_ranges()) sizes.push_back(end - begin);
    return int_list(sizes);
  });
}
PyObject* get_categorical(PyObject* self, void*) {
  return property(self, [](const DMatrix& m) {
    // The u32 column ids are widened so they build the same int list as `group`.
    const std::span<const std::uint32_t> ids = m.categorical_columns();
    return int_list(std::vector<std::uint64_t>(ids.begin(), ids.end()));
  });
}

using binding::fastcall;

// `dense` and `csr` are static constructors; `with_info` and `select_rows` return new matrices and
// leave `self` unchanged.
PyMethodDef methods[] = {
    {"dense", fastcall(dense), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "dense(data, missing, info)\n--\n\nA dense matrix from a C-contiguous `(rows, features)` array, where\nvalues "
     "equal to `missing` (any NaN when `missing` is NaN) are absent."},
    {"csr", fastcall(csr), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "csr(csr, n_cols, info)\n--\n\nA sparse matrix from CSR arrays; absent entries are missing."},
    {"with_info", fastcall(with_info), METH_FASTCALL | METH_KEYWORDS,
     "with_info($self, info)\n--\n\nA copy with the fields present in `info` replaced."},
    {"select_rows", fastcall(select_rows), METH_FASTCALL | METH_KEYWORDS,
     "select_rows($self, rows)\n--\n\nThe rows `rows`, in that order, with their metadata (groups are not\ncarried "
     "over)."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so every property is read-only.
PyGetSetDef properties[] = {
    {"num_row", get_num_row, nullptr, nullptr, nullptr},
    {"num_col", get_num_col, nullptr, nullptr, nullptr},
    {"label", get_label, nullptr, nullptr, nullptr},
    {"weight", get_weight, nullptr, nullptr, nullptr},
    {"base_margin", get_base_margin, nullptr, nullptr, nullptr},
    {"label_lower_bound", get_label_lower_bound, nullptr, nullptr, nullptr},
    {"label_upper_bound", get_label_upper_bound, nullptr, nullptr, nullptr},
    {"feature_weights", get_feature_weights, nullptr, nullptr, nullptr},
    {"group", get_group, nullptr, nullptr, nullptr},
    {"categorical", get_categorical, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "An immutable kelvara dataset: features plus labels, weights, margins,\ngroups and feature types. Build a changed "
    "copy with `with_info`.";

// Dealloc goes through Box, so the DMatrix is destroyed with the Python object.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&Box::dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// The instance size is the whole box, with no per-item size.
PyType_Spec spec = {"kelvara._kelvara.DMatrix", static_cast<int>(sizeof(Box)), 0,
                    static_cast<unsigned int>(binding::kNoConstructorFlags), slots};

// The one cell behind `dmatrix_type`, `wrap_dmatrix` and both converters below.
binding::TypeCell type_cell(&spec, "DMatrix");

}  // namespace

// Returns nullptr when the class cannot be had; `wrap_dmatrix` checks for this.
PyTypeObject* dmatrix_type() { return type_cell.get(); }

// Moves the matrix into a new instance, or returns nullptr when the class is unavailable.
PyObject* wrap_dmatrix(data::DMatrix matrix) {
  PyTypeObject* type = dmatrix_type();
  if (type == nullptr) return nullptr;
  return Box::create(type, std::move(matrix));
}

// Returns a pointer into the Python object's box, valid while that object lives, or nullptr when
// `value` is refused under `param`.
const data::DMatrix* to_dmatrix(PyObject* value, std::string_view param) {
  PyObject* matrix = type_cell.instance(value, param);
  return matrix == nullptr ? nullptr : &Box::of(matrix);
}

// Gives the same pointer as `to_dmatrix`, but the test goes through the cell's `check` under
// `name`.
const data::DMatrix* dmatrix_value(PyObject* value, std::string_view name) {
  return type_cell.check(value, name) ? &Box::of(value) : nullptr;
}

// The module argument is unused; each call returns a new reference to the class.
PyObject* make_dmatrix_class(PyObject*) { return type_cell.new_ref(); }

}  // namespace kelvara::python
