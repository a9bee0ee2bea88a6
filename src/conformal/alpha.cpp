/*
 * Two strict comparisons mean 0, 1 and NaN all reach the refusal.
 */
#include "conformal/alpha.hpp"

#include <fmt/format.h>

#include "error/number.hpp"

namespace kelvara::conformal {

Status check_alpha(double alpha, std::string_view prefix) {
  if (alpha > 0.0 && alpha < 1.0) return {};
  return fail(error::invalid_parameter(
      "alpha", fmt::format("{}must be in (0, 1), got {}", prefix, error::format_number(alpha))));
}

}  // namespace kelvara::conformal
