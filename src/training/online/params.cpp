/*
 * Checks the tolerance of approximate mode before building its parameters.
 */
#include "training/online/params.hpp"

#include <fmt/format.h>

#include "error/number.hpp"

namespace kelvara::training::online {

Result<OnlineParams> OnlineParams::approximate(double tolerance) {
  // Written so that NaN fails.
  if (!(tolerance > 0.0 && tolerance <= 1.0)) {
    // With the bounds (0, 1], a tolerance of 0 or 1.5 is refused here and 1.0 passes.
    return fail(error::invalid_parameter("tolerance",
                                         fmt::format("must be in (0, 1], got {}", error::format_number(tolerance))));
  }
  return OnlineParams(true, tolerance);
}

}  // namespace kelvara::training::online
