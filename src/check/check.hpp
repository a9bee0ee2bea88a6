// Argument checks for real-valued settings; each names the parameter key.
#pragma once

#include <string_view>

#include "error/error.hpp"

namespace kelvara::check {

// Finite and >= 0 (negative zero included).
Status non_negative(std::string_view key, double value);
// Finite and in [0, 1] (negative zero included).
Status unit(std::string_view key, double value);
// Finite after narrowing to f32; with require_positive, also > 0 after narrowing.
Status narrows(std::string_view key, bool require_positive, double value);

}  // namespace kelvara::check
