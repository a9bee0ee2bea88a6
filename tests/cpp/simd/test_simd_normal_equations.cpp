// The normal-equation kernel of the linear leaves: hand-computed sums, and the
// vector kernel against the scalar reference bit for bit over every design
// size a tree's path gives (odd and even packed rows).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "simd/normal_equations.hpp"

namespace kelvara::simd {
namespace {

TEST(NormalEquations, HandComputedSums) {
  // d = 2, rows z = (2, 1) with g = 1, h = 3 and z = (-1, 1) with g = 4, h = 0.5.
  const std::vector<double> z = {2.0, 1.0, -1.0, 1.0}, g = {1.0, 4.0}, h = {3.0, 0.5};
  std::vector<double> upper(3, 0.0), b(2, 0.0);
  add_normal_equations(2, z, g, h, upper, b);
  EXPECT_EQ(upper, (std::vector<double>{3 * 4 + 0.5 * 1, 3 * 2 + 0.5 * -1, 3 * 1 + 0.5 * 1}));
  EXPECT_EQ(b, (std::vector<double>{2 + -4.0, 1 + 4.0}));
  std::vector<double> short_upper(2);
  EXPECT_THROW(add_normal_equations(2, z, g, h, short_upper, b), std::logic_error);
}

// Magnitudes over 2^-30 .. 2^30 so every rounding shows; sums added onto
// non-zero starting values as a second block would.
TEST(NormalEquations, VectorKernelEqualsScalarReference) {
  std::mt19937 gen(5);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> exponent(-30, 30);
  const auto value = [&] { return std::ldexp(normal(gen), exponent(gen)); };
  for (std::size_t d = 1; d <= 12; ++d) {
    for (const std::size_t n : {0u, 1u, 3u, 257u}) {
      SCOPED_TRACE(std::to_string(d) + " entries, " + std::to_string(n) + " rows");
      std::vector<double> z(n * d), g(n), h(n);
      for (auto& v : z) v = static_cast<double>(static_cast<float>(value()));
      for (auto& v : g) v = value();
      for (auto& v : h) v = std::fabs(value());
      std::vector<double> upper(d * (d + 1) / 2), b(d);
      for (auto& v : upper) v = value();
      for (auto& v : b) v = value();
      std::vector<double> upper_ref = upper, b_ref = b;
      add_normal_equations(d, z, g, h, upper, b);
      scalar::add_normal_equations(d, z, g, h, upper_ref, b_ref);
      const auto bits = [](const std::vector<double>& v) {
        std::vector<std::uint64_t> out;
        for (const double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
        return out;
      };
      EXPECT_EQ(bits(upper), bits(upper_ref));
      EXPECT_EQ(bits(b), bits(b_ref));
    }
  }
}

}  // namespace
}  // namespace kelvara::simd
