// A model's optional per-tree weights: absent means every tree weighs 1.0.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace kelvara::model {

// Iterations start, start + step, ... below end (step >= 1).
struct SteppedRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t step = 1;

  std::size_t count() const { return end <= start ? 0 : (end - start - 1) / step + 1; }
};

class TreeWeights {
 public:
  TreeWeights() = default;
  explicit TreeWeights(std::vector<float> weights) : weights_(std::move(weights)) {}

  bool is_explicit() const { return weights_.has_value(); }
  // The explicit weights; only meaningful when `is_explicit()`.
  const std::vector<float>& values() const { return *weights_; }
  // Tree t's weight (1.0 when absent).
  float weight(std::size_t t) const { return weights_ ? (*weights_)[t] : 1.0f; }

  // Makes the weights explicit for `count` trees: extra entries 1.0, surplus
  // dropped; absent weights stay absent for a count of 0.
  void materialize(std::size_t count);
  // Appends one weight after materialising for `count` trees (a weighted push).
  void push(std::size_t count, float weight);
  // The weights of the selected iterations' trees (T per iteration), in order;
  // absent when the weights are absent or nothing is selected.
  TreeWeights select(const SteppedRange& iterations, std::size_t trees_per_iteration) const;

  friend bool operator==(const TreeWeights&, const TreeWeights&) = default;

 private:
  std::optional<std::vector<float>> weights_;
};

}  // namespace kelvara::model
