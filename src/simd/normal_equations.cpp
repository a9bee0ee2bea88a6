// Reference: the normal equations of weighted least squares (Newton's step on a
// quadratic model), accumulated with the upper triangle packed.
#include "simd/normal_equations.hpp"

#include <cstring>

#include "error/invariant.hpp"
#include "simd/vec4.hpp"

namespace kelvara::simd {

namespace {

// Two doubles in one vector through the GCC and Clang vector extension; arithmetic on it works
// lane by lane.
typedef double f64x2 __attribute__((vector_size(16)));

// Uses memcpy, so p needs no 16-byte alignment.
KV_INLINE f64x2 load2(const double* p) {
  f64x2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

KV_INLINE void store2(double* p, f64x2 v) { std::memcpy(p, &v, sizeof v); }

// Checks every size against n = g.size() rows; for example, n = 5 and d = 3 require 15 z values, 5
// h values, 6 packed entries and 3 b values.
void check(std::size_t d, std::span<const double> z, std::span<const double> g, std::span<const double> h,
           std::span<double> upper, std::span<double> b) {
  if (d == 0 || z.size() != g.size() * d || h.size() != g.size() || upper.size() != d * (d + 1) / 2 || b.size() != d) {
    error::broken_invariant("normal-equation buffers of mismatched sizes");
  }
}

}  // namespace

KV_VECTOR_KERNEL void add_normal_equations(std::size_t d, std::span<const double> z, std::span<const double> g,
                                           std::span<const double> h, std::span<double> upper, std::span<double> b) {
  check(d, z, g, h, upper, b);
  double* a = upper.data();
  double* bs = b.data();
  for (std::size_t r = 0; r < g.size(); ++r) {
    const double* zr = z.data() + r * d;
    const double gr = g[r], hr = h[r];
    // `at` walks the packed triangle in step with (j, l) and restarts at 0 for every row, since
    // each row adds into every entry.
    std::size_t at = 0;
    for (std::size_t j = 0; j < d; ++j) {
      bs[j] += gr * zr[j];
      const double hz = hr * zr[j];
      const f64x2 hz2 = {hz, hz};
      std::size_t l = j;
      // Two entries at a time: each lane is the scalar product and sum.
      for (; l + 2 <= d; l += 2, at += 2) {
        const f64x2 prod = hz2 * load2(zr + l);
        store2(a + at, load2(a + at) + prod);
      }
      // When d - j is odd, the last entry of packed row j is done alone. For example, with d = 3
      // and j = 0, entries 0 and 1 form a pair, entry 2 is done alone, and at ends at 3, where
      // packed row 1 begins.
      if (l < d) a[at++] += hz * zr[l];
    }
  }
}

namespace scalar {

// The same walk over the packed triangle, one entry at a time.
void add_normal_equations(std::size_t d, std::span<const double> z, std::span<const double> g,
                          std::span<const double> h, std::span<double> upper, std::span<double> b) {
  check(d, z, g, h, upper, b);
  for (std::size_t r = 0; r < g.size(); ++r) {
    const double* zr = z.data() + r * d;
    std::size_t at = 0;
    for (std::size_t j = 0; j < d; ++j) {
      b[j] += g[r] * zr[j];
      const double hz = h[r] * zr[j];
      for (std::size_t l = j; l < d; ++l) upper[at++] += hz * zr[l];
    }
  }
}

}  // namespace scalar

}  // namespace kelvara::simd
