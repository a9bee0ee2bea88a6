// Buffers of the sizes a generative model's settings ask for. A size the
// machine cannot give is an invalid-parameter error naming the setting that
// made it large, never an allocation failure thrown past a `Result`.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error/error.hpp"

namespace kelvara::diffusion::process {

// n zero values, or "{n} values do not fit in memory" keyed `key` (a name
// that outlives the error).
template <class T, class Vec = std::vector<T>>
Result<Vec> zeros(std::uint64_t n, std::string_view key) {
  try {
    if (n > Vec().max_size()) throw std::bad_alloc();
    return Vec(static_cast<std::size_t>(n), T{});
  } catch (const std::bad_alloc&) {
    return fail(error::invalid_parameter(key, fmt::format("{} values do not fit in memory", n)));
  }
}

// The imputation table: n zero 32-bit floats, refusals keyed `n_imputations`.
Result<std::vector<float>> try_filled(std::uint64_t n);

}  // namespace kelvara::diffusion::process
