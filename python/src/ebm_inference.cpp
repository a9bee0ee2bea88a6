// The Boulevard EBM inference class: bands on shape functions, standard
// errors of terms and predictions, and intervals. Fitted like
// `BoulevardInference`, with the same arguments, refusals and owner block.
#include "ebm_inference.hpp"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/function.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "codec.hpp"
#include "data.hpp"
#include "ebm.hpp"
#include "errors.hpp"
#include "inference/ebm/ebm_inference.hpp"
#include "inference_fit.hpp"
#include "stoppable.hpp"

namespace kelvara::python {
namespace {

using binding::fastcall;
using binding::Ref;
using inference::EbmInference;
using Block = InferenceBlock<EbmInference>;
using EbmInferenceBox = binding::Boxed<Block>;
constexpr int kMethod = binding::kFastKeywords;

extern binding::TypeCell ebm_inference_cell;

// Static fitting entry. It parses the shared fit arguments and fetches the type before the fit, so
// a failing type costs no fitting work. It then runs `EbmInference::fit` under `stoppable`, with
// `landmarks` defaulting to 0. The fitted value is placed into the block, and the block is moved
// out as the result.
PyObject* fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    FitArgs a;
    if (!parse_fit_args(args, nargs, kwnames, a)) return nullptr;
    PyTypeObject* type = ebm_inference_cell.get();
    if (type == nullptr) return nullptr;
    Block block(a);
    auto fitted = stoppable([&](const pool::StopCheck& stop) -> Result<Block> {
      auto value = EbmInference::fit(*block.model, *a.train, block.noise(), a.landmarks.value_or(0), a.seed, stop);
      if (!value) return std::unexpected(std::move(value.error()));
      block.value.emplace(std::move(*value));
      return std::move(block);
    });
    // A null outer result means `stoppable` itself ended the call; null is returned without
    // raising anything further.
    if (!fitted) return nullptr;
    // The exact solve works per stage on the fewer of the rows and the
    // terms' cells and leaves, so the row count alone does not refuse it.
    if (!*fitted) return raise(fit_refusal(std::move(*fitted).error(), a, false));
    return EbmInferenceBox::create(type, std::move(**fitted));
  });
}

// Dereferences the block's optional value. Every object made by `fit` has it set, because the
// block is boxed only after `emplace`.
const EbmInference& inference_of(PyObject* self) { return *EbmInferenceBox::of(self).value; }

PyObject* noise_variance(PyObject* self, void*) { return PyFloat_FromDouble(inference_of(self).noise_variance()); }

// sqrt(noise variance / rows); for example, a noise variance of 4 over 100 rows gives 0.2.
PyObject* intercept_standard_error(PyObject* self, void*) {
  const EbmInference& value = inference_of(self);
  return PyFloat_FromDouble(std::sqrt(value.noise_variance() / static_cast<double>(value.n_rows())));
}

// Takes a term index and `alpha`, computes the bands under `stoppable`, and returns (shape,
// standard_errors, lower, upper), with the three arrays shaped like the term's grid. `term` and
// `alpha` are passed on unchecked here.
PyObject* term_bands(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"term", "alpha"};
    binding::Args<2> a;
    if (!binding::parse_args("term_bands", names, 2, args, nargs, kwnames, a)) return nullptr;
    unsigned long long term = 0;
    if (!binding::to_u64(a[0], "term", term)) return nullptr;
    double alpha = 0.0;
    if (!binding::to_float(a[1], "alpha", alpha)) return nullptr;
    const EbmInference& value = inference_of(self);
    auto done = stoppable(
        [&](const pool::StopCheck& stop) { return value.term_bands(static_cast<std::size_t>(term), alpha, stop); });
    if (!done) return nullptr;
    auto& bands = *done;
    if (!bands) return raise(bands.error());
    // The grid dims are read before `bands->shape` is moved into its Python object, so that move
    // has to stay last.
    std::vector<npy_intp> dims;
    for (const ebm::TermAxis& axis : bands->shape.axes) dims.push_back(static_cast<npy_intp>(axis.slots()));
    Ref errors = Ref::steal(codec::to_numpy(std::move(bands->standard_errors), std::span<const npy_intp>(dims)));
    if (!errors) return nullptr;
    Ref lower = Ref::steal(codec::to_numpy(std::move(bands->lower), std::span<const npy_intp>(dims)));
    if (!lower) return nullptr;
    Ref upper = Ref::steal(codec::to_numpy(std::move(bands->upper), std::span<const npy_intp>(dims)));
    if (!upper) return nullptr;
    Ref shape = Ref::steal(wrap_term_shape(std::move(bands->shape)));
    if (!shape) return nullptr;
    // `PyTuple_Pack` adds its own references, so the four `Ref`s release theirs on return.
    return PyTuple_Pack(4, shape.get(), errors.get(), lower.get(), upper.get());
  });
}

// One standard error per row of `data` for the given term, as a (rows,) array. The term index is
// passed on unchecked here.
PyObject* term_standard_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"term", "data"};
    binding::Args<2> a;
    if (!binding::parse_args("term_standard_errors", names, 2, args, nargs, kwnames, a)) return nullptr;
    unsigned long long term = 0;
    if (!binding::to_u64(a[0], "term", term)) return nullptr;
    const data::DMatrix* data = to_dmatrix(a[1], "data");
    if (data == nullptr) return nullptr;
    const EbmInference& value = inference_of(self);
    auto done = stoppable([&](const pool::StopCheck& stop) {
      return value.term_standard_errors(static_cast<std::size_t>(term), *data, stop);
    });
    if (!done) return nullptr;
    auto& errors = *done;
    if (!errors) return raise(errors.error());
    const auto rows = static_cast<npy_intp>(errors->size());
    return codec::to_numpy(std::move(*errors), {rows});
  });
}

// Each row's prediction norm is turned into a standard error using the fitted noise variance. A
// failure from `prediction_norms` returns early through `KV_TRY`. `inference_of` runs before the
// arguments are parsed.
PyObject* standard_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const EbmInference& value = inference_of(self);
  return per_row_method("standard_errors", args, nargs, kwnames,
                        [&](const data::DMatrix& data, const pool::StopCheck& stop) -> Result<std::vector<double>> {
                          std::vector<double> norms = KV_TRY(value.prediction_norms(data, stop));
                          for (double& n : norms) n = inference::standard_error(value.noise_variance(), n);
                          return norms;
                        });
}

using Intervals = IntervalMethods<EbmInference, inference_of>;

// `fit` is static, so it is called on the class and builds the object; the other methods need a
// fitted instance.
PyMethodDef ebm_inference_methods[] = {
    {"fit", fastcall(fit), kMethod | METH_STATIC,
     "fit(booster, train, holdout, noise_variance, landmarks, seed)\n--\n\nAs `BoulevardInference.fit`, for a "
     "Boulevard EBM."},
    {"term_bands", fastcall(term_bands), kMethod, "term_bands($self, term, alpha)\n--\n\n"},
    {"term_standard_errors", fastcall(term_standard_errors), kMethod,
     "term_standard_errors($self, term, data)\n--\n\n"},
    {"standard_errors", fastcall(standard_errors), kMethod, "standard_errors($self, data)\n--\n\n"},
    Intervals::confidence_row(),
    Intervals::prediction_row(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef ebm_inference_properties[] = {
    {"noise_variance", noise_variance, nullptr, nullptr, nullptr},
    {"intercept_standard_error", intercept_standard_error, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No Py_tp_new slot is given, so instances here come from `fit`.
PyType_Slot ebm_inference_slots[] = {
    {Py_tp_doc, const_cast<char*>("The Boulevard EBM's variance machinery: bands on its shape functions.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&EbmInferenceBox::dealloc)},
    {Py_tp_methods, ebm_inference_methods},
    {Py_tp_getset, ebm_inference_properties},
    {0, nullptr},
};

PyType_Spec ebm_inference_spec = {"kelvara._kelvara.EbmInference", static_cast<int>(sizeof(EbmInferenceBox)), 0,
                                  static_cast<unsigned int>(binding::kNoConstructorFlags), ebm_inference_slots};

binding::TypeCell ebm_inference_cell(&ebm_inference_spec, "EbmInference");

}  // namespace

PyObject* make_ebm_inference_class(PyObject*) { return ebm_inference_cell.new_ref(); }

}  // namespace kelvara::python
