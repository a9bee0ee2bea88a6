// The module definition and its execution step.
#include "module.hpp"

#include <array>
#include <span>

#include "binding/ref.hpp"
#include "booster.hpp"
#include "boulevard_inference.hpp"
#include "conformal.hpp"
#include "cv.hpp"
#include "data.hpp"
#include "diffusion.hpp"
#include "dist.hpp"
#include "ebm.hpp"
#include "ebm_inference.hpp"
#include "forest.hpp"
#include "online.hpp"
#include "params.hpp"
#include "train.hpp"

namespace kelvara::python {
namespace {

using binding::Ref;

// Rows in registration order; each group of classes adds its rows here.
constexpr std::array<Registration, 25> kRegistrations{{
    {"DMatrix", &make_dmatrix_class},
    {"Params", &make_params_class},
    {"Booster", &make_booster_class},
    {"Distributions", &make_distributions_class},
    {"SplitConformal", &make_split_conformal_class},
    {"ConformalizedQuantile", &make_conformalized_quantile_class},
    {"OnlineModel", &make_online_model_class},
    {"OnlineParams", &make_online_params_class},
    {"BoulevardInference", &make_boulevard_inference_class},
    {"honest_refit", &make_honest_refit_function},
    {"TermShape", &make_term_shape_class},
    {"EbmInference", &make_ebm_inference_class},
    {"shape_functions", &make_shape_functions_function},
    {"DiffusionParams", &make_diffusion_params_class},
    {"DiffusionModel", &make_diffusion_model_class},
    {"ForestParams", &make_forest_params_class},
    {"ForestModel", &make_forest_model_class},
    {"train", &make_train_function},
    {"cv", &make_cv_function},
    {"k_fold", &make_k_fold_function},
    {"forward_chaining", &make_forward_chaining_function},
    {"purged_forward", &make_purged_forward_function},
    {"samples_mean", &make_samples_mean_function},
    {"samples_quantiles", &make_samples_quantiles_function},
    {"samples_crps", &make_samples_crps_function},
}};

// Takes ownership of `object` first, so every early return releases it. The name goes into
// `__all__` and then becomes a module attribute. On success the module holds its own reference and
// `owned` drops ours.
int add_object(PyObject* module, const char* name, PyObject* object) {
  Ref owned = Ref::steal(object);
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means `__all__` has to be created; any other lookup error is passed
    // to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    // The new empty list is stored on the module before anything is appended, so later calls find
    // it and append to it.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  // An existing `__all__` of another type is refused rather than replaced.
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, owned.get());
}

// The execution slot of multi-phase init. Any non-module object is refused, then one object is
// made and added per table row, in table order.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyModule'", Py_TYPE(module)->tp_name);
    return -1;
  }
  for (const Registration& row : std::span(kRegistrations)) {
    PyObject* object = row.make(module);
    // A null from a maker already carries an exception. Stopping here leaves the earlier rows'
    // objects on the module.
    if (object == nullptr) return -1;
    if (add_object(module, row.name, object) < 0) return -1;
  }
  return 0;
}

// `exec_module` runs after the module object exists. The GIL slot is listed only when the Python
// headers define it, and it declares that the module does not rely on the GIL.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// Module `_kelvara` with an empty docstring, zero bytes of per-module state and no module-level
// methods; every callable comes from the registration table.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kelvara", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kelvara::python

// Returns the definition rather than a module, which selects multi-phase initialisation; Python
// then builds the module and runs the slots.
PyMODINIT_FUNC PyInit__kelvara() { return PyModuleDef_Init(&kelvara::python::module_def); }
