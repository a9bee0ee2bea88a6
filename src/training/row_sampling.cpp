#include "training/row_sampling.hpp"

#include "error/invariant.hpp"

namespace kelvara::training {

bool draws_row_subsets(const config::TrainingParams& params) {
  if (params.sampling_method == config::SamplingMethod::GradientBased) return false;
  return params.subsample < 1.0 || params.balanced_bagging || params.bagging_by_query;
}

RowSubsets iteration_row_subsets(const config::TrainingParams& params, bool, const LabelView&,
                                 std::span<const std::uint32_t>, rng::Rng&) {
  if (draws_row_subsets(params)) error::broken_invariant("row subsets are refused before training starts");
  return RowSubsets{};
}

}  // namespace kelvara::training
