// Number style of every message: shortest round-trip decimal, never an exponent.
#pragma once

#include <string>

namespace kelvara::error {

// NaN, inf and -inf for the special values; whole numbers without a fraction part.
std::string format_number(double value);
std::string format_number(float value);

}  // namespace kelvara::error
