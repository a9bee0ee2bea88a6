#include "diffusion/step_limit.hpp"

#include <fmt/format.h>

namespace kelvara::diffusion {

Status check_step_count(std::string_view key, std::uint64_t count) {
  if (count <= kMaxSteps) return {};
  return fail(error::invalid_parameter(key, fmt::format("must be at most {} (2^20), got {}", kMaxSteps, count)));
}

}  // namespace kelvara::diffusion
