// Shared helpers of the kernel tests: an independent step-by-step model of the
// four-lane exponential, distances in units in the last place, and input makers.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kelvara::simd::testing {

// The four-lane exponential's steps for one value, with the C library's fmaf,
// nearbyint and ldexp instead of the kernel's bit manipulation.
inline float exp_model(float x) {
  const float k = std::nearbyint(x * std::bit_cast<float>(0x3FB8AA3Bu));
  float r = std::fma(k, -0.693359375f, x);
  r = std::fma(k, std::bit_cast<float>(0x395E8083u), r);
  const float c6 = std::bit_cast<float>(0x3E2AAAABu), c24 = std::bit_cast<float>(0x3D2AAAABu),
              c120 = std::bit_cast<float>(0x3C088889u), c720 = std::bit_cast<float>(0x3AB60B61u),
              c5040 = std::bit_cast<float>(0x39500D01u);
  const float r2 = r * r, r4 = r2 * r2;
  const float low = std::fma(r2, std::fma(r, c6, 0.5f), 1.0f + r);
  const float high = std::fma(r2, std::fma(r, c5040, c720), std::fma(r, c120, c24));
  return std::fma(r4, high, low) * std::ldexp(1.0f, static_cast<int>(k));
}

// Units in the last place between two finite floats of the same sign.
inline std::int64_t ulps(float a, float b) {
  const auto ia = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(a));
  const auto ib = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(b));
  return ia > ib ? ia - ib : ib - ia;
}

inline std::vector<float> uniform(std::size_t n, float lo, float hi, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

}  // namespace kelvara::simd::testing
