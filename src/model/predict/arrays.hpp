// The arrays prediction returns and the per-tree weight the margin engine takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelvara::model {

// Margins or predictions: rows x width 32-bit floats, row-major.
struct PredictionArray {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t width = 0;
};

// Leaf indices: rows x trees, row-major; entry (r, t) is the index of the
// leaf row r reaches in tree t's node array.
struct LeafArray {
  std::vector<std::uint32_t> ids;
  std::size_t rows = 0;
  std::size_t trees = 0;
};

// The weight of tree j in a margin sum.
using TreeWeightFn = std::function<float(std::size_t)>;

}  // namespace kelvara::model
