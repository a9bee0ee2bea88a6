// The label-noise variance of kernel-ridge inference.
#pragma once

#include <variant>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::inference {

// Where the noise variance comes from: labelled rows held out from training
// (borrowed; the caller keeps them alive as long as whatever uses them),
// the residuals of the training rows, or a known value.
struct NoiseVariance {
  struct Holdout {
    const data::DMatrix* data = nullptr;
  };
  struct Training {};
  struct Known {
    double value = 0.0;
  };
  std::variant<Holdout, Training, Known> source;
};

// The mean over the labelled rows of (label - prediction)^2, summed in 64 bits.
Result<double> mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& data);

// The noise variance of `source` after checking `train` (and the holdout);
// it must be finite and > 0.
Result<double> fit_noise(const model::BoostedModel& model, const data::DMatrix& train, const NoiseVariance& noise);

}  // namespace kelvara::inference
