#include "objective/transform.hpp"

#include <bit>
#include <cstdint>

#include "objective/multiclass.hpp"

namespace kelvara::objective {
namespace {

// A key whose unsigned order is the IEEE 754 total order: -NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN.
std::uint32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

}  // namespace

std::size_t class_indices_in_place(std::span<float> values, std::size_t width) {
  const std::size_t rows = width == 0 ? 0 : values.size() / width;
  for (std::size_t row = 0; row < rows; ++row) {
    const float* v = values.data() + row * width;
    std::size_t best = 0;
    for (std::size_t j = 1; j < width; ++j)
      if (total_order_key(v[j]) >= total_order_key(v[best])) best = j;
    // Row i's answer lands at index i <= row * width, after that row has been read.
    values[row] = static_cast<float>(best);
  }
  return 1;
}

std::size_t transform_margins_in_place(const Loss& loss, std::span<float> values, std::size_t width) {
  loss.pred_transform(values);
  const auto* softmax = dynamic_cast<const Softmax*>(&loss);
  if (softmax == nullptr || softmax->prob()) return width;
  return class_indices_in_place(values, width);
}

}  // namespace kelvara::objective
