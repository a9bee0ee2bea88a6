// Split conformal: one calibrated half width around a single-output model's
// predictions, with finite-sample coverage of at least 1 - alpha.
#pragma once

#include <cstddef>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::conformal {

class SplitConformal {
 public:
  // Scores the calibration rows against the model's predictions. The model is
  // borrowed: its owner keeps it alive as long as the result is used.
  static Result<SplitConformal> calibrate(const model::BoostedModel& model, const data::DMatrix& calibration,
                                          double alpha);

  // rows x 2 values, (lower, upper) per row, rounded outward to f32.
  Result<std::vector<float>> predict_interval(const data::DMatrix& data) const;

  const model::BoostedModel& model() const { return *model_; }
  double alpha() const { return alpha_; }
  std::size_t n_calibration() const { return n_calibration_; }
  double half_width() const { return half_width_; }  // possibly +infinity

 private:
  SplitConformal(const model::BoostedModel& model, double alpha, std::size_t n, double half_width)
      : model_(&model), alpha_(alpha), n_calibration_(n), half_width_(half_width) {}

  const model::BoostedModel* model_;
  double alpha_;
  std::size_t n_calibration_;
  double half_width_;
};

}  // namespace kelvara::conformal
