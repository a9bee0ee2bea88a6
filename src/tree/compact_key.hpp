// The order key of a 32-bit float: an unsigned 32-bit integer that sorts like
// the float, so the compact forest branches with one unsigned comparison.
// NaN (a missing value) keys as 0, below every number; -0.0 and +0.0 share a key.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvara::tree {

// The key of +infinity: no key is larger, so a leaf (whose threshold this is)
// holds every walker that keeps stepping from it.
inline constexpr std::uint32_t kLeafThreshold = 0xFF800000u;

inline std::uint32_t order_key(float x) {
  // The addition turns -0.0 into +0.0.
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x + 0.0f);
  const std::uint32_t key = (b & 0x80000000u) ? ~b : (b ^ 0x80000000u);
  return x == x ? key : 0u;
}

// The float a key came from (+0.0 for the shared key of the zeros); key 0 gives NaN.
inline float float_of_key(std::uint32_t key) {
  if (key == 0) return std::numeric_limits<float>::quiet_NaN();
  return std::bit_cast<float>(key >= 0x80000000u ? (key & 0x7FFFFFFFu) : ~key);
}

}  // namespace kelvara::tree
