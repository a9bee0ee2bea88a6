// The boosting-iteration selector of predictions, leaf indices and attributions.
#pragma once

#include <cstddef>

namespace kelvara::model {

struct Bound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::size_t n = 0;

  static Bound included(std::size_t n) { return {Kind::Included, n}; }
  static Bound excluded(std::size_t n) { return {Kind::Excluded, n}; }
  static Bound unbounded() { return {Kind::Unbounded, 0}; }
};

// A pair of bounds; an absent selector (std::nullopt) means the default range.
struct Iterations {
  Bound start;
  Bound end;
};

// A resolved half-open range of iterations.
struct IterationRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const IterationRange&, const IterationRange&) = default;
};

}  // namespace kelvara::model
