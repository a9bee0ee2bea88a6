// Predictions from margins: the loss's prediction transform over every row, and for
// "multi:softmax" the reduction of each row's probabilities to its class index.
#pragma once

#include <cstddef>
#include <span>

#include "objective/loss.hpp"

namespace kelvara::objective {

// Applies the loss's pred_transform to all values (rows x width, row-major). For
// multi:softmax each complete row i is then replaced by the position of its largest
// value (the total order of floats, ties to the later class), written as a float at
// index i, and 1 is returned as the new width; otherwise the width is returned.
std::size_t transform_margins_in_place(const Loss& loss, std::span<float> values, std::size_t width);

// The multi:softmax reduction alone: each complete row's position of its largest
// value (total order of floats, ties to the later class) as a float at index i.
// Returns 1.
std::size_t class_indices_in_place(std::span<float> values, std::size_t width);

}  // namespace kelvara::objective
