/*
 * Computes binary log loss and error rate as weighted cell means through eval_cells_frame, both
 * summed by scalar kernels in cell order. log_loss_term is the per-cell formula that the log-loss
 * kernel applies to each prediction and label pair.
 */
#include "metric/classification.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "simd/scalar.hpp"

namespace kelvara::metric {
namespace {

// 1e-16 rounded to 32 bits: the floor of both probabilities.
constexpr float kProbFloor = 1e-16f;
static_assert(std::bit_cast<std::uint32_t>(kProbFloor) == 0x24E69595u);

// Weighted mean of the summed terms; the frame calls it only when the weight total is positive.
double mean(const simd::Sums& s) { return s.sum / s.total; }

}  // namespace

double log_loss_term(float p, float y) {
  const double yd = y;
  double t1 = 0.0;
  // Skipped when y is 0, so a zero label adds nothing from ln p. fmax returns the other operand
  // for a NaN p, so NaN clamps to the floor.
  if (yd != 0.0) t1 = -yd * std::log(static_cast<double>(std::fmax(p, kProbFloor)));
  double t2 = 0.0;
  const double ny = 1.0 - yd;
  // 1 - p is formed in double before clamping; p = 1 with y = 0 gives -ln of the floor, about
  // 36.8.
  if (ny != 0.0) t2 = -ny * std::log(std::fmax(1.0 - static_cast<double>(p), static_cast<double>(kProbFloor)));
  return t1 + t2;
}

double LogLoss::eval_cells(std::span<const float> preds, std::span<const float> labels,
                           const OptWeightView& view) const {
  // The library logarithm throughout, summed in cell order (the scalar kernel's frame).
  const auto sum = [](std::span<const float> p, std::span<const float> y, const simd::CellWeights& w, std::size_t b,
                      std::size_t e) { return simd::scalar::weighted_sum(p, y, w, b, e, log_loss_term); };
  return eval_cells_frame(preds, labels, view, sum, mean);
}

double ErrorRate::eval_cells(std::span<const float> preds, std::span<const float> labels,
                             const OptWeightView& view) const {
  return eval_cells_frame(preds, labels, view, simd::scalar::classification_error_sum, mean);
}

}  // namespace kelvara::metric
