#include "check/check.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "error/number.hpp"

namespace kelvara::check {
namespace {

// Decided on the bits so that -0.0 passes while every other negative fails.
bool sign_bit(double v) { return (std::bit_cast<std::uint64_t>(v) >> 63) != 0; }
bool is_negative_zero(double v) { return std::bit_cast<std::uint64_t>(v) == (std::uint64_t{1} << 63); }
bool at_least_zero(double v) { return std::isfinite(v) && (!sign_bit(v) || is_negative_zero(v)); }

}  // namespace

Status non_negative(std::string_view key, double value) {
  if (at_least_zero(value)) return {};
  return fail(error::invalid_parameter(key, "must be >= 0, got " + error::format_number(value)));
}

Status unit(std::string_view key, double value) {
  if (at_least_zero(value) && value <= 1.0) return {};
  return fail(error::invalid_parameter(key, "must be in [0, 1], got " + error::format_number(value)));
}

Status narrows(std::string_view key, bool require_positive, double value) {
  const float narrowed = static_cast<float>(value);
  bool ok = std::isfinite(narrowed);
  // Values in (0, 2^-150] round to zero; 2^-150 itself is a tie to even (zero).
  if (ok && require_positive) ok = value > 0x1p-150;
  if (ok) return {};
  return fail(error::invalid_parameter(key, std::string("must stay ") + (require_positive ? "positive and " : "") +
                                                "finite as a 32-bit float, got " + error::format_number(value)));
}

}  // namespace kelvara::check
