/*
 * Enforces kMaxSteps on step counts. User arguments fail as invalid parameters and counts read
 * from model files fail as model-format errors, and both share over_limit's message.
 */
#include "diffusion/step_limit.hpp"

#include <fmt/format.h>

#include <string>

namespace kelvara::diffusion {

namespace {

std::string over_limit(std::uint64_t count) {
  return fmt::format("must be at most {} (2^20), got {}", kMaxSteps, count);
}

}  // namespace

Status check_step_count(std::string_view key, std::uint64_t count) {
  if (count <= kMaxSteps) return {};
  return fail(error::invalid_parameter(key, over_limit(count)));
}

Status check_stored_step_count(std::string_view key, std::uint64_t count) {
  if (count <= kMaxSteps) return {};
  return fail(error::model_format(fmt::format("`{}` {}", key, over_limit(count))));
}

}  // namespace kelvara::diffusion
