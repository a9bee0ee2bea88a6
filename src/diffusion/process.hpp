// Buffers of the sizes a generative model's settings ask for. A size no
// buffer can hold is an invalid-parameter error naming the setting that made
// it large; a size the allocator cannot give now is out of memory (Python's
// MemoryError) naming the same setting, never an allocation failure thrown
// past a `Result`.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error/alloc.hpp"
#include "error/error.hpp"

namespace kelvara::diffusion::process {

// n zero values, or "{n} values do not fit in memory" keyed `key` (a name
// that outlives the error): an invalid parameter when no buffer holds n
// values, out of memory when the allocator refuses them.
template <class T, class Vec = std::vector<T>>
Result<Vec> zeros(std::uint64_t n, std::string_view key) {
  if (n > Vec().max_size()) {
    return fail(error::invalid_parameter(key, fmt::format("{} values do not fit in memory", n)));
  }
  try {
    return Vec(static_cast<std::size_t>(n), T{});
  } catch (const std::bad_alloc&) {
    return fail(error::out_of_memory(key, n));
  }
}

// The imputation table: n zero 32-bit floats, refusals keyed `n_imputations`.
Result<std::vector<float>> try_filled(std::uint64_t n);

}  // namespace kelvara::diffusion::process
