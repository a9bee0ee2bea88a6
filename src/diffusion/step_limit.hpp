// The bound on the counts that drive a sampler's loops without allocating
// anything (steps per draw, RePaint passes): memory never stops such a count,
// so an absurd one would run for ages. Presets take 5 to 50 steps; 2^20 is
// far beyond any useful schedule.
#pragma once

#include <cstdint>
#include <string_view>

#include "error/error.hpp"

namespace kelvara::diffusion {

inline constexpr std::uint64_t kMaxSteps = std::uint64_t{1} << 20;

// Invalid parameter `key` (a name that outlives the error), "must be at most
// 1048576 (2^20), got {count}", when count passes the bound.
Status check_step_count(std::string_view key, std::uint64_t count);

// The same bound on a count read from a model file: a model-format error
// "`{key}` must be at most 1048576 (2^20), got {count}".
Status check_stored_step_count(std::string_view key, std::uint64_t count);

}  // namespace kelvara::diffusion
