// Vector path of the softmax gradient row kernel.
#pragma once

#include <cstddef>
#include <span>

#include "gradient/grad_pair.hpp"

namespace kelvara::simd {

// Rows [row_begin, row_end) of k classes (margins and out rows x k, labels and weights
// per row, empty weights meaning 1). A row takes the vector route when all its margins
// are finite and its largest minus its smallest margin is at most 80, so every
// exponent lies in [-80, 0]; the route computes p = e * (1 / S) with the sum S in 32
// bits. Layouts: k >= 8 per row, four classes at a time (the last k mod 4 with expf);
// k = 2, 3, 4 four rows at a time, classes de-interleaved into k four-lane vectors (a
// group with a failing row goes to the scalar kernel); every other k, inputs of fewer
// than 16 values and rows outside whole groups use the scalar kernel.
void softmax_gradient_rows(std::span<const float> margins, std::span<const float> labels,
                           std::span<const float> weights, std::size_t k, std::span<GradPair> out,
                           std::size_t row_begin, std::size_t row_end);

}  // namespace kelvara::simd
