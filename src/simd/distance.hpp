// Vector path of the distance sums behind the rmse and mae metrics.
#pragma once

#include <cstddef>
#include <span>

#include "simd/scalar.hpp"
#include "simd/sums.hpp"

namespace kelvara::simd {

// Cells [begin, end): from 16 cells on, four 64-bit partial sums, one per lane
// position counted from begin (a weighted distance added by one fused multiply-add),
// the last (end - begin) mod 4 cells by the scalar kernel, and the result is
// tail + ((lane 0 + lane 2) + (lane 1 + lane 3)) for the sums and the weight totals.
// Shorter ranges run the scalar kernel.
Sums distance_sum(Distance kind, std::span<const float> preds, std::span<const float> labels,
                  const CellWeights& weights, std::size_t begin, std::size_t end);

}  // namespace kelvara::simd
