// `kelvara.Distributions`: the per-row distributions a `dist:*` model predicts,
// summarised over the rows.
#pragma once

#include <vector>

#include "binding/python.hpp"
#include "objective/distributional/family.hpp"

namespace kelvara::python {

// A new `Distributions` holding one distribution per row of `family`; null
// with an exception set.
PyObject* wrap_distributions(objective::DistFamily family, std::vector<objective::Dist> rows);

// The registration row's maker: a new reference to the class.
PyObject* make_distributions_class(PyObject* module);

}  // namespace kelvara::python
