// The sequential group driver of the vector paths: four elements at a time from the
// start of a range, with the scalar form for short ranges, failing groups and the tail.
#pragma once

#include <cstddef>

#include "simd/vec4.hpp"

// Lambdas are separate functions that target clones would not copy; forcing them
// inline compiles their bodies with the clone's instruction set.
#define KV_LAMBDA_INLINE __attribute__((always_inline))

namespace kelvara::simd {

// Ranges shorter than this run entirely through the scalar form.
inline constexpr std::size_t kMinVectorLength = 16;

// `group(i)` computes elements [i, i + 4) and returns false when their arguments are
// out of the vector exponential's range; `scalar(a, b)` computes [a, b) with the
// reference formulas.
template <class Group, class Scalar>
KV_INLINE void by_groups(std::size_t start, std::size_t end, Group&& group, Scalar&& scalar) {
  if (end - start < kMinVectorLength) {
    scalar(start, end);
    return;
  }
  std::size_t i = start;
  for (; i + 4 <= end; i += 4)
    if (!group(i)) scalar(i, i + 4);
  scalar(i, end);
}

}  // namespace kelvara::simd
