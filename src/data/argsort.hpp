// The evaluation order shared by the ranking and curve metrics and the
// LambdaMART loss: positions by non-increasing value, stable, with NaN placed
// by the IEEE 754 total order (positive NaN first, negative NaN last).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvara::data {

// Sort key of a value: ordered values compare numerically (-0 equals +0), and a
// NaN against anything by the total order.
inline std::int32_t descending_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // Flip the magnitude bits of negatives so integer order is the total order.
  std::int32_t key = bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return key == -1 ? 0 : key;  // -0 lands on -1 and ties with +0
}

struct KeyedPosition {
  std::int32_t key;
  std::size_t position;
};

// Stable sort by non-increasing key: a comparison sort for short inputs, else a
// stable radix sort whose passes run in parallel from 32768 items on a pool of
// several threads. The order is the same in every case.
void sort_keyed_desc(std::vector<KeyedPosition>& items);
// The simple reference: one sequential stable sort.
void sort_keyed_desc_sequential(std::vector<KeyedPosition>& items);

std::vector<std::size_t> argsort_desc(std::span<const float> values);

// The first min(k, n) positions of argsort_desc(values), without ordering the rest.
std::vector<std::size_t> argsort_desc_top(std::span<const float> values, std::size_t k);

// The same order over n positions whose values come from value_at(i).
template <class ValueAt>
std::vector<std::size_t> argsort_desc_by(std::size_t n, ValueAt&& value_at) {
  std::vector<KeyedPosition> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = {descending_key(static_cast<float>(value_at(i))), i};
  sort_keyed_desc(items);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = items[i].position;
  return order;
}

}  // namespace kelvara::data
