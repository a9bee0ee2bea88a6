// A lower and an upper quantile prediction per row, from two single-output
// models, two outputs of one model, or two quantiles of a distributional model.
#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::conformal {

// Both indices must name outputs of the model, and differ.
Status check_output_indices(const model::BoostedModel& model, std::size_t lower_output, std::size_t upper_output);

class QuantileBand {
 public:
  // Models are borrowed: their owners keep them alive as long as the band is used.
  struct TwoModels {
    const model::BoostedModel* lower;
    const model::BoostedModel* upper;
  };
  struct TwoOutputs {
    const model::BoostedModel* model;
    std::size_t lower_output;
    std::size_t upper_output;
  };
  struct DistributionLevels {
    const model::BoostedModel* model;
    double lower;
    double upper;
  };

  static QuantileBand two_models(const model::BoostedModel& lower, const model::BoostedModel& upper) {
    return QuantileBand(TwoModels{&lower, &upper});
  }
  static QuantileBand two_outputs(const model::BoostedModel& model, std::size_t lower_output,
                                  std::size_t upper_output) {
    return QuantileBand(TwoOutputs{&model, lower_output, upper_output});
  }
  static QuantileBand distribution_levels(const model::BoostedModel& model, double lower, double upper) {
    return QuantileBand(DistributionLevels{&model, lower, upper});
  }

  // rows x 2 values, (lower, upper) per row; lower <= upper is not required.
  Result<std::vector<float>> predict(const data::DMatrix& data) const;
  // The validation of `predict` without keeping the values.
  Status check(const data::DMatrix& data) const;

  const std::variant<TwoModels, TwoOutputs, DistributionLevels>& repr() const { return repr_; }

 private:
  template <class T>
  explicit QuantileBand(T repr) : repr_(repr) {}

  std::variant<TwoModels, TwoOutputs, DistributionLevels> repr_;
};

}  // namespace kelvara::conformal
