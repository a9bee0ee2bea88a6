// Vector paths of the elementwise gradient kernels (logistic, Poisson, gamma,
// Tweedie) and the exponentiating prediction transform. Groups of four take the
// four-lane exponential when all their exponent arguments lie within [-80, 80];
// other groups, the last n mod 4 elements and inputs shorter than 16 go to the
// scalar kernels, whose formulas they share (exponentials may differ in the last bit).
#pragma once

#include <cstddef>
#include <span>

#include "gradient/grad_pair.hpp"
#include "pool/row_chunks.hpp"
#include "simd/groups.hpp"

namespace kelvara::simd {

// Parallel dispatch: from this many rows, in chunks of kGradientChunk rows.
inline constexpr std::size_t kParallelRows = pool::kParallelRows;
inline constexpr std::size_t kGradientChunk = pool::kRowChunk;

// Sequential form over [start, end): groups of four are counted from start, and the
// range is short when end - start < 16. Writes out[start, end) only.
void logistic_gradient_range(std::span<const float> margins, std::span<const float> labels,
                             std::span<const float> weights, float scale_pos_weight, std::span<GradPair> out,
                             std::size_t start, std::size_t end);
void poisson_gradient_range(std::span<const float> margins, std::span<const float> labels,
                            std::span<const float> weights, float max_delta_step, std::span<GradPair> out,
                            std::size_t start, std::size_t end);
void gamma_gradient_range(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                          float scale_pos_weight, std::span<GradPair> out, std::size_t start, std::size_t end);
void tweedie_gradient_range(std::span<const float> margins, std::span<const float> labels,
                            std::span<const float> weights, float variance_power, std::span<GradPair> out,
                            std::size_t start, std::size_t end);

// Every row of margins.size(): in parallel 8192-row chunks when margins, labels and out
// have one length, the weights are empty or of that length too, there are at least
// 16384 rows and the calling pool has more than one worker; otherwise one sequential
// pass. The result does not depend on the split.
void logistic_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                       float scale_pos_weight, std::span<GradPair> out);
void poisson_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                      float max_delta_step, std::span<GradPair> out);
void gamma_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                    float scale_pos_weight, std::span<GradPair> out);
void tweedie_gradient(std::span<const float> margins, std::span<const float> labels, std::span<const float> weights,
                      float variance_power, std::span<GradPair> out);

// values[i] = e^values[i] in place, sequentially: expf throughout below 16 values,
// else the four-lane exponential on groups within [-80, 80] and expf elsewhere
// (no clamp: margins above about 88.72 give +inf).
void exp_in_place(std::span<float> values);

}  // namespace kelvara::simd
