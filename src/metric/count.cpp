/*
 * Evaluates the Poisson, gamma and Tweedie negative log-likelihoods as weighted cell means. Each
 * eval_cells hands eval_cells_frame a scalar summing kernel and the shared mean finisher.
 */
#include "metric/count.hpp"

#include "simd/scalar.hpp"

namespace kelvara::metric {
namespace {

// Reached only when the weight total is positive, so the division never sees a zero total.
double mean(const simd::Sums& s) { return s.sum / s.total; }

// Fixing the family as a template argument turns the kernel into a plain function matching the
// frame's Sum call signature.
template <simd::PositiveFamily Family>
simd::Sums positive(std::span<const float> preds, std::span<const float> labels, const simd::CellWeights& weights,
                    std::size_t begin, std::size_t end) {
  return simd::scalar::positive_nloglik(Family, preds, labels, weights, begin, end);
}

}  // namespace

double PoissonNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                  const OptWeightView& view) const {
  return eval_cells_frame(preds, labels, view, positive<simd::PositiveFamily::Poisson>, mean);
}

double GammaNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                const OptWeightView& view) const {
  return eval_cells_frame(preds, labels, view, positive<simd::PositiveFamily::Gamma>, mean);
}

double TweedieNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                  const OptWeightView& view) const {
  // rho is captured by value, so the lambda holds its own copy and passes the unrounded double
  // power to the kernel.
  const auto sum = [rho = rho_](std::span<const float> p, std::span<const float> y, const simd::CellWeights& w,
                                std::size_t b,
                                std::size_t e) { return simd::scalar::tweedie_nloglik(rho, p, y, w, b, e); };
  return eval_cells_frame(preds, labels, view, sum, mean);
}

}  // namespace kelvara::metric
