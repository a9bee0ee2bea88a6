#include "conformal/quantile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvara::conformal {
namespace {

// A signed key whose order is the IEEE total order of the doubles: negative
// values have their magnitude bits flipped so larger magnitudes sort first.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::size_t conformal_rank_offset(std::size_t n, double alpha) {
  const double l = std::floor(alpha * (static_cast<double>(n) + 1.0));
  if (!(l >= 1.0)) return 0;  // NaN included
  // Rounding of alpha x (n + 1) can reach n + 1 for alpha just below 1; the
  // rank then stays at the smallest score instead of leaving the array.
  if (l >= static_cast<double>(n)) return n;
  return static_cast<std::size_t>(l);
}

double conformal_quantile(std::span<double> scores, double alpha) {
  const std::size_t n = scores.size();
  const std::size_t l = conformal_rank_offset(n, alpha);
  if (l == 0) return std::numeric_limits<double>::infinity();
  const auto nth = scores.begin() + static_cast<std::ptrdiff_t>(n - l);
  std::nth_element(scores.begin(), nth, scores.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  return *nth;
}

}  // namespace kelvara::conformal
