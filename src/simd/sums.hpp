// Inputs and results of the metric kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvara::simd {

// A metric kernel's result: the weighted loss sum and the sum of the weights used
// (the number of cells when unweighted), both accumulated in 64 bits.
struct Sums {
  double sum = 0.0;
  double total = 0.0;

  friend bool operator==(const Sums&, const Sums&) = default;
};

enum class Distance : std::uint8_t { Absolute, Squared };
enum class PositiveFamily : std::uint8_t { Poisson, Gamma };

// Per-row weights seen per cell: cell i weighs values[i / stride] (stride = cells per
// row). No values means weight 1 for every cell.
struct CellWeights {
  std::span<const float> values;
  std::size_t stride = 1;

  bool present() const { return !values.empty(); }
  float at(std::size_t cell) const { return stride == 1 ? values[cell] : values[cell / stride]; }
};

}  // namespace kelvara::simd
