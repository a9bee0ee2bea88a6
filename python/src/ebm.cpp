// The shape-function class and the function that reads every term's shape
// function off an EBM. Both run attached: a shape is small, and reading one
// walks only the trees of its term.
#include "ebm.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "booster.hpp"
#include "codec.hpp"
#include "errors.hpp"

namespace kelvara::python {
namespace {

using binding::fastcall;
using binding::Ref;
using ShapeBox = binding::Boxed<ebm::TermShape>;
constexpr int kMethod = binding::kFastKeywords;

extern binding::TypeCell shape_cell;

const ebm::TermShape& shape_of(PyObject* self) { return ShapeBox::of(self); }

// Builds a Python list of ints, and `PyList_SET_ITEM` takes over each item's reference. If an item
// fails, the `Ref` drops the partly filled list, whose unset slots are still null.
PyObject* int_list(std::span<const std::uint32_t> values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// A list of the term's feature indices, in their stored order.
PyObject* features(PyObject* self, void*) {
  return binding::guarded<PyObject*>(nullptr, [&] { return int_list(shape_of(self).features); });
}

// One tuple per axis: a numeric axis gives its thresholds as a float array, and a categorical axis
// gives its category codes as an int list. `Py_BuildValue` with `O` adds its own reference to
// `values`, so the `Ref` still releases the local one.
PyObject* axes(PyObject* self, void*) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const ebm::TermShape& shape = shape_of(self);
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(shape.axes.size())));
    if (!list) return nullptr;
    for (std::size_t a = 0; a < shape.axes.size(); ++a) {
      const ebm::TermAxis& axis = shape.axes[a];
      const bool numeric = axis.kind == ebm::AxisKind::Numeric;
      Ref values =
          Ref::steal(numeric ? codec::to_numpy(axis.thresholds, {static_cast<npy_intp>(axis.thresholds.size())})
                             : int_list(axis.categories));
      if (!values) return nullptr;
      PyObject* pair = Py_BuildValue("(sO)", numeric ? "numeric" : "categorical", values.get());
      if (pair == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(a), pair);
    }
    return list.release();
  });
}

// Shapes the flat `values` into one array axis per term axis, each `slots()` long. The flat
// buffer's length must equal the product of those lengths; for example, axes of 4 and 3 slots need
// 12 values.
PyObject* values(PyObject* self, void*) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const ebm::TermShape& shape = shape_of(self);
    std::vector<npy_intp> dims;
    for (const ebm::TermAxis& axis : shape.axes) dims.push_back(static_cast<npy_intp>(axis.slots()));
    return codec::to_numpy(shape.values, std::span<const npy_intp>(dims));
  });
}

// `x`: a sequence of numbers (not a string), one per feature, as 32-bit floats.
bool point_values(PyObject* value, std::vector<float>& out) {
  Ref items = codec::sequence_items(value, "x", "a sequence of numbers, one per feature");
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    double v = 0.0;
    if (!binding::float_value(PyTuple_GET_ITEM(items.get(), i), fmt::format("x[{}]", i), v)) return false;
    out.push_back(static_cast<float>(v));
  }
  return true;
}

// On failure the error gets a processing note naming `x`. The note is added once here, whichever
// step inside `point_values` failed.
bool point(PyObject* value, std::vector<float>& out) {
  if (point_values(value, out)) return true;
  binding::add_processing_note("x");
  return false;
}

template <class Read>
PyObject* at_point(PyObject* self, const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   Read&& read) {
  // Shared by `cell` and `value`: parses the single `x` argument, converts it, and passes the
  // shape and values to `read`. Whatever `read` returns, result or null with an error set, is
  // returned as is.
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"x"};
    binding::Args<1> a;
    if (!binding::parse_args(function, names, 1, args, nargs, kwnames, a)) return nullptr;
    std::vector<float> x;
    if (!point(a[0], x)) return nullptr;
    return read(shape_of(self), x);
  });
}

PyObject* cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return at_point(self, "cell", args, nargs, kwnames, [](const ebm::TermShape& shape, std::span<const float> x) {
    const auto c = shape.cell(x);
    // An error from `shape.cell` is raised as a Python exception and null is returned; otherwise
    // the index becomes a Python int.
    return c ? PyLong_FromSize_t(*c) : raise(c.error());
  });
}

PyObject* value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return at_point(self, "value", args, nargs, kwnames, [](const ebm::TermShape& shape, std::span<const float> x) {
    const auto v = shape.value(x);
    return v ? PyFloat_FromDouble(*v) : raise(v.error());
  });
}

PyMethodDef shape_methods[] = {
    {"cell", fastcall(cell), kMethod, "cell($self, x)\n--\n\nThe flat index into `values` of the cell holding `x`."},
    {"value", fastcall(value), kMethod, "value($self, x)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef shape_properties[] = {
    {"features", features, nullptr, nullptr, nullptr},
    {"axes", axes, nullptr, const_cast<char*>("Every axis as `(\"numeric\", edges)` or `(\"categorical\", codes)`."),
     nullptr},
    {"values", values, nullptr,
     const_cast<char*>("The values on the grid, one array axis per feature (missing cell\nlast along each)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot shape_slots[] = {
    {Py_tp_doc, const_cast<char*>("One term's shape function.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&ShapeBox::dealloc)},
    {Py_tp_methods, shape_methods},
    {Py_tp_getset, shape_properties},
    {0, nullptr},
};

PyType_Spec shape_spec = {"kelvara._kelvara.TermShape", static_cast<int>(sizeof(ShapeBox)), 0,
                          static_cast<unsigned int>(binding::kNoConstructorFlags), shape_slots};

binding::TypeCell shape_cell(&shape_spec, "TermShape");

// Reads the intercept and each term's shape from the booster and returns them as (intercept,
// [TermShape, ...]). An error is raised with the core's `model` renamed to the caller's `booster`.
PyObject* shape_functions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"booster"};
    binding::Args<1> a;
    if (!binding::parse_args("shape_functions", names, 1, args, nargs, kwnames, a)) return nullptr;
    const ModelHandle* model = to_booster(a[0], "booster");
    if (model == nullptr) return nullptr;
    auto shapes = ebm::shape_functions(**model);
    if (!shapes) return raise(shapes.error(), {{"model", "booster"}});
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(shapes->shapes.size())));
    if (!list) return nullptr;
    for (std::size_t t = 0; t < shapes->shapes.size(); ++t) {
      // Each shape is moved into its own Python object, leaving the source entry moved-from. If
      // one wrap fails, the list with its unset slots is dropped.
      PyObject* shape = wrap_term_shape(std::move(shapes->shapes[t]));
      if (shape == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(t), shape);
    }
    // `O` takes a new reference to the list, so the local `Ref` still drops its own when the
    // lambda ends.
    return Py_BuildValue("(dO)", shapes->intercept, list.get());
  });
}

PyMethodDef shape_functions_def = {
    "shape_functions", fastcall(shape_functions), binding::kFastKeywords,
    "shape_functions(booster)\n--\n\nThe intercept and every term's shape function of the EBM `booster`."};

}  // namespace

// Moves `shape` into a new boxed object; a null type from the cell returns null. `term_bands` in
// the inference class also uses it.
PyObject* wrap_term_shape(ebm::TermShape shape) {
  PyTypeObject* type = shape_cell.get();
  if (type == nullptr) return nullptr;
  return ShapeBox::create(type, std::move(shape));
}

PyObject* make_term_shape_class(PyObject*) { return shape_cell.new_ref(); }
PyObject* make_shape_functions_function(PyObject* module) {
  return binding::make_function(&shape_functions_def, module);
}

}  // namespace kelvara::python
