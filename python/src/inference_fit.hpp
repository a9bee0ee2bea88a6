// What the two inference classes share: the arguments of their `fit`, with
// the binding's own refusals, and the owner block each object keeps.
#pragma once

#include <memory>
#include <optional>

#include "binding/python.hpp"
#include "booster.hpp"
#include "data/dmatrix.hpp"
#include "inference/noise.hpp"

namespace kelvara::python {

// `fit(booster, train, holdout, noise_variance, landmarks, seed)`, converted.
struct FitArgs {
  const ModelHandle* model = nullptr;
  const data::DMatrix* train = nullptr;
  const data::DMatrix* holdout = nullptr;
  std::optional<double> noise;
  std::optional<unsigned long long> landmarks;
  unsigned long long seed = 0;
};

// Converts the six arguments in order and refuses holdout rows with a known
// noise variance and zero landmarks; false with the exception set.
bool parse_fit_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, FitArgs& out);

// One inference object's heap block: the model handle, its own copy of the
// holdout rows and, declared last so that it is destroyed first, the fitted
// value that borrows them.
template <class Value>
struct InferenceBlock {
  ModelHandle model;
  std::unique_ptr<data::DMatrix> holdout;  // a stable address for the value to borrow
  std::optional<double> known_noise;
  std::optional<Value> value;

  InferenceBlock(const FitArgs& a)
      : model(*a.model),
        holdout(a.holdout ? std::make_unique<data::DMatrix>(*a.holdout) : nullptr),
        known_noise(a.noise) {}

  // The noise source: the block's holdout rows, the known value, or the
  // training residuals.
  inference::NoiseVariance noise() const {
    if (holdout) return {inference::NoiseVariance::Holdout{holdout.get()}};
    if (known_noise) return {inference::NoiseVariance::Known{*known_noise}};
    return {inference::NoiseVariance::Training{}};
  }
};

}  // namespace kelvara::python
