// The miscoverage level alpha of an interval, checked alike by the conformal
// and the kernel-ridge intervals.
#pragma once

#include <string_view>

#include "error/error.hpp"

namespace kelvara::conformal {

// Invalid parameter `alpha` unless 0 < alpha < 1 (NaN fails); the message
// reads "<prefix>must be in (0, 1), got <alpha>".
Status check_alpha(double alpha, std::string_view prefix);

}  // namespace kelvara::conformal
