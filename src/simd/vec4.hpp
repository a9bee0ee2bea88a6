// Portable four-lane vectors (GCC/Clang vector extensions: SSE on x86-64, Advanced
// SIMD on AArch64) and the four-lane exponential shared by every vector path.
//
// Fused multiply-adds are written per lane with the correctly rounded fmaf, so every
// machine gives the same bits. On x86-64 the loop functions that call these helpers
// carry KV_VECTOR_KERNEL: it builds them twice, with and without the FMA instruction
// set, and picks one at load time; without FMA hardware the C library's exact fmaf
// gives the same values, only slower.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kelvara::simd {

typedef float f32x4 __attribute__((vector_size(16)));
typedef std::int32_t i32x4 __attribute__((vector_size(16)));
typedef std::uint32_t u32x4 __attribute__((vector_size(16)));

#if defined(__x86_64__) && !defined(KELVARA_NO_TARGET_CLONES)
#define KV_VECTOR_KERNEL __attribute__((target_clones("fma", "default")))
#else
#define KV_VECTOR_KERNEL
#endif

#define KV_INLINE inline __attribute__((always_inline))

KV_INLINE f32x4 splat(float v) { return f32x4{v, v, v, v}; }

KV_INLINE f32x4 load4(const float* p) {
  f32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

KV_INLINE void store4(float* p, f32x4 v) { std::memcpy(p, &v, sizeof v); }

// Lane-wise a * b + c with one rounding.
KV_INLINE f32x4 fma4(f32x4 a, f32x4 b, f32x4 c) {
  return f32x4{__builtin_fmaf(a[0], b[0], c[0]), __builtin_fmaf(a[1], b[1], c[1]), __builtin_fmaf(a[2], b[2], c[2]),
               __builtin_fmaf(a[3], b[3], c[3])};
}

KV_INLINE f32x4 abs4(f32x4 x) { return std::bit_cast<f32x4>(std::bit_cast<u32x4>(x) & 0x7FFFFFFFu); }

KV_INLINE f32x4 select4(i32x4 mask, f32x4 a, f32x4 b) {
  return std::bit_cast<f32x4>((std::bit_cast<i32x4>(a) & mask) | (std::bit_cast<i32x4>(b) & ~mask));
}

KV_INLINE f32x4 max4(f32x4 a, f32x4 b) { return select4(a > b, a, b); }
KV_INLINE f32x4 min4(f32x4 a, f32x4 b) { return select4(a < b, a, b); }

KV_INLINE bool all4(i32x4 mask) { return (mask[0] & mask[1] & mask[2] & mask[3]) != 0; }

// The range the polynomial exponential is accurate in: every lane |x| <= 80 (NaN fails).
inline constexpr float kExpGuard = 80.0f;
KV_INLINE bool exp_in_range(f32x4 x) { return all4(abs4(x) <= kExpGuard); }

// e^x for lanes with |x| <= 80 (callers test exp_in_range first; other lanes give
// meaningless values). Cody-Waite reduction by a two-part ln 2 and a degree-7
// polynomial; 2^k is formed directly in the exponent bits, always a normal number.
KV_INLINE f32x4 exp_f32x4(f32x4 x) {
  const f32x4 scaled = x * std::bit_cast<float>(0x3FB8AA3Bu);  // log2(e)
  // Round to nearest even: adding and removing 1.5 * 2^23 leaves the integer
  // nearest the value (|scaled| < 2^22 here).
  const f32x4 k = (scaled + 12582912.0f) - 12582912.0f;
  f32x4 r = fma4(k, splat(std::bit_cast<float>(0xBF318000u)), x);  // - k * 0.693359375
  r = fma4(k, splat(std::bit_cast<float>(0x395E8083u)), r);        // + k * 0.00021219444
  const f32x4 c6 = splat(std::bit_cast<float>(0x3E2AAAABu));       // 1/6
  const f32x4 c24 = splat(std::bit_cast<float>(0x3D2AAAABu));      // 1/24
  const f32x4 c120 = splat(std::bit_cast<float>(0x3C088889u));     // 1/120
  const f32x4 c720 = splat(std::bit_cast<float>(0x3AB60B61u));     // 1/720
  const f32x4 c5040 = splat(std::bit_cast<float>(0x39500D01u));    // 1/5040
  const f32x4 r2 = r * r;
  const f32x4 r4 = r2 * r2;
  const f32x4 low = fma4(r2, fma4(r, c6, splat(0.5f)), r + 1.0f);
  const f32x4 high = fma4(r2, fma4(r, c5040, c720), fma4(r, c120, c24));
  const f32x4 p = fma4(r4, high, low);
  const i32x4 ki = __builtin_convertvector(k, i32x4);
  const f32x4 pow2k = std::bit_cast<f32x4>((ki << 23) + 0x3F800000);
  return p * pow2k;
}

}  // namespace kelvara::simd
