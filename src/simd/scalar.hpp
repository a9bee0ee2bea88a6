// Scalar kernels: the reference formulas of the hot elementwise loops, evaluated
// element by element with the C library's expf, log and pow. They are also the
// fallbacks of the vector paths for short inputs, tails and groups out of range.
//
// Gradient kernels write out[i] for i in [start, end) only; `out` is the full buffer.
// An empty weight slice means weight 1 for every element. Callers guarantee equal
// lengths (a mismatch is a broken invariant, not an input error).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gradient/grad_pair.hpp"
#include "simd/sums.hpp"

namespace kelvara::simd::scalar {

// Cap of the logistic exponent, so that expf cannot overflow (the 32-bit 88.7).
inline constexpr float kLogisticExpCap = std::bit_cast<float>(0x42B16666u);
// Floor of the logistic and softmax hessians (the 32-bit float nearest 1e-16).
inline constexpr float kHessFloor = std::bit_cast<float>(0x24E69595u);

void logistic_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                       float scale_pos_weight, std::span<GradPair> out, std::size_t start, std::size_t end);

void poisson_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                      float max_delta_step, std::span<GradPair> out, std::size_t start, std::size_t end);

void gamma_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                    float scale_pos_weight, std::span<GradPair> out, std::size_t start, std::size_t end);

void tweedie_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                      float variance_power, std::span<GradPair> out, std::size_t start, std::size_t end);

// Rows [row_begin, row_end) of k classes each: margins and out hold rows x k cells,
// labels and weights one value per row.
void softmax_gradient_rows_scalar(std::span<const float> margins, std::span<const float> labels,
                                  std::span<const float> weights, std::size_t k, std::span<GradPair> out,
                                  std::size_t row_begin, std::size_t row_end);

// A softmax label as a class index: truncated toward zero; negative values and NaN
// give 0, values beyond the range saturate.
std::uint64_t class_index(float label);

// Σ term(p, y) * w and Σ w over cells [begin, end), in index order, in 64 bits.
template <class Term>
Sums weighted_sum(std::span<const float> preds, std::span<const float> labels, const CellWeights& weights,
                  std::size_t begin, std::size_t end, Term term) {
  Sums s;
  if (weights.present()) {
    for (std::size_t i = begin; i < end; ++i) {
      const double w = weights.at(i);
      s.sum += term(preds[i], labels[i]) * w;
      s.total += w;
    }
  } else {
    for (std::size_t i = begin; i < end; ++i) s.sum += term(preds[i], labels[i]);
    s.total = static_cast<double>(end - begin);
  }
  return s;
}

// abs(p - y) or (p - y)^2 in 64 bits.
Sums distance_sum(Distance kind, std::span<const float> preds, std::span<const float> labels,
                  const CellWeights& weights, std::size_t begin, std::size_t end);

// Poisson q - y ln q, or gamma ln q + y / q, with q = max(p, 1e-8) (NaN p counts as 1e-8).
Sums positive_nloglik(PositiveFamily family, std::span<const float> preds, std::span<const float> labels,
                      const CellWeights& weights, std::size_t begin, std::size_t end);

// q^(2 - rho) / (2 - rho) - y q^(1 - rho) / (1 - rho), with q = max(p, 1e-8).
Sums tweedie_nloglik(double variance_power, std::span<const float> preds, std::span<const float> labels,
                     const CellWeights& weights, std::size_t begin, std::size_t end);

// Binary log loss with the 32-bit 1e-16 clamps; a term is left out when its label factor is 0.
Sums log_loss(std::span<const float> preds, std::span<const float> labels, const CellWeights& weights,
              std::size_t begin, std::size_t end);

// 1 when (y > 0.5) differs from (p > 0.5), compared in 32 bits.
Sums classification_error_sum(std::span<const float> preds, std::span<const float> labels, const CellWeights& weights,
                              std::size_t begin, std::size_t end);

// Rows [row_begin, row_end) of a row-major matrix of class probabilities: the term is
// -ln(min(max(P[row, label], 1e-15), 1)) (a NaN probability stays NaN); labels are
// class indexes below n_classes (checked by the metric); weights are per row.
Sums multiclass_log_loss(std::span<const float> probs, std::span<const float> labels, std::span<const float> weights,
                         std::size_t n_classes, std::size_t row_begin, std::size_t row_end);

}  // namespace kelvara::simd::scalar
