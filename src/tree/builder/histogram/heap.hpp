// Idea: a binary max-heap (Williams 1964) with a fixed tie order.
// The candidate heap of loss-guided growth: a binary max-heap in an array,
// keyed by a gain under the total order of doubles (-NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN), with no secondary key. Equal gains are common and
// the order of pops numbers the nodes, so its movements are exactly these:
// a push rises past parents of strictly smaller key; a pop takes the root,
// sinks the last entry from the root to the bottom along the larger child (the
// right one on a tie), then lets it rise.
// Internal to `tree`: callers grow trees through tree/builder/grower.hpp.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "error/invariant.hpp"

namespace kelvara::tree::builder::histogram {

// A double's place in the total order, as a signed integer.
inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// `Gain` maps an element to its gain.
template <class T, class Gain>
class GainHeap {
 public:
  explicit GainHeap(Gain gain = Gain{}) : gain_(std::move(gain)) {}

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // The elements in array order.
  std::vector<T>& items() { return items_; }
  const std::vector<T>& items() const { return items_; }

  void push(T x) {
    items_.push_back(std::move(x));
    rise(items_.size() - 1);
  }

  T pop() {
    if (items_.empty()) error::broken_invariant("pop of an empty candidate heap");
    T last = std::move(items_.back());
    items_.pop_back();
    if (items_.empty()) return last;
    T top = std::move(items_[0]);
    items_[0] = std::move(last);
    std::size_t hole = 0;
    const std::size_t n = items_.size();
    for (std::size_t child = 1; child < n; child = 2 * hole + 1) {
      if (child + 1 < n && key(child) <= key(child + 1)) ++child;
      std::swap(items_[hole], items_[child]);
      hole = child;
    }
    rise(hole);
    return top;
  }

 private:
  std::int64_t key(std::size_t i) const { return total_order_key(gain_(items_[i])); }

  void rise(std::size_t i) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(key(parent) < key(i))) break;
      std::swap(items_[parent], items_[i]);
      i = parent;
    }
  }

  std::vector<T> items_;
  Gain gain_;
};

}  // namespace kelvara::tree::builder::histogram
