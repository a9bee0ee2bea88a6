#include "error/alloc.hpp"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

namespace kelvara::error {

KelvaraError out_of_memory() { return Io{IoKind::OutOfMemory, "out of memory"}; }

KelvaraError out_of_memory(std::string_view key, std::uint64_t n) {
  return Io{IoKind::OutOfMemory, fmt::format("out of memory for `{}`: {} values do not fit in memory", key, n)};
}

namespace {

// Rethrows the active exception unless it is an allocation failure.
void rethrow_unless_allocation() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

}  // namespace

std::unexpected<KelvaraError> out_of_memory_or_rethrow() {
  rethrow_unless_allocation();
  return std::unexpected(out_of_memory());
}

std::unexpected<KelvaraError> out_of_memory_or_rethrow(std::string_view key, std::uint64_t n) {
  rethrow_unless_allocation();
  return std::unexpected(out_of_memory(key, n));
}

}  // namespace kelvara::error
