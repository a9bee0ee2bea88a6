// Conformalized quantile regression: a lower and an upper quantile prediction
// widened (or narrowed) by one calibrated correction.
#pragma once

#include <cstddef>
#include <vector>

#include "conformal/band.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::conformal {

class ConformalizedQuantile {
 public:
  // Scores the calibration rows against the band.
  static Result<ConformalizedQuantile> calibrate_band(QuantileBand band, const data::DMatrix& calibration,
                                                      double alpha);
  // The band of two outputs of one model.
  static Result<ConformalizedQuantile> calibrate_outputs(const model::BoostedModel& model, std::size_t lower_output,
                                                         std::size_t upper_output, const data::DMatrix& calibration,
                                                         double alpha);

  // rows x 2 values, (lower, upper) per row, rounded outward to f32.
  Result<std::vector<float>> predict_interval(const data::DMatrix& data) const;

  const QuantileBand& band() const { return band_; }
  double alpha() const { return alpha_; }
  std::size_t n_calibration() const { return n_calibration_; }
  double correction() const { return correction_; }  // possibly negative or +infinity

 private:
  ConformalizedQuantile(QuantileBand band, double alpha, std::size_t n, double correction)
      : band_(band), alpha_(alpha), n_calibration_(n), correction_(correction) {}

  QuantileBand band_;
  double alpha_;
  std::size_t n_calibration_;
  double correction_;
};

}  // namespace kelvara::conformal
