/*
 * Both metrics hand the shared cell frame a distance kernel over a row range and a finisher that
 * turns the accumulated sum and total into the score.
 */
#include "metric/regression.hpp"

#include <cmath>

#include "simd/distance.hpp"

namespace kelvara::metric {
namespace {

// Binds the distance kind as a template argument, giving a plain function over rows [begin, end)
// that can be passed to the frame.
template <simd::Distance Kind>
simd::Sums distances(std::span<const float> preds, std::span<const float> labels, const simd::CellWeights& weights,
                     std::size_t begin, std::size_t end) {
  return simd::distance_sum(Kind, preds, labels, weights, begin, end);
}

}  // namespace

double Rmse::eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const {
  return eval_cells_frame(preds, labels, view, distances<simd::Distance::Squared>,
                          [](const simd::Sums& s) { return std::sqrt(s.sum / s.total); });
}

double Mae::eval_cells(std::span<const float> preds, std::span<const float> labels, const OptWeightView& view) const {
  return eval_cells_frame(preds, labels, view, distances<simd::Distance::Absolute>,
                          [](const simd::Sums& s) { return s.sum / s.total; });
}

}  // namespace kelvara::metric
