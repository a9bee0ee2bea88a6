/*
 * Builds the out-of-memory and table-size errors used across the library. `usable_memory`
 * estimates the bytes a process may take as the smaller of physical memory and its address-space
 * limit. `check_table_bytes` refuses a table whose byte count overflows or exceeds such an
 * estimate. The `out_of_memory_or_rethrow` pair belongs in catch (...) handlers: it turns
 * bad_alloc and length_error into an error value and lets every other exception propagate.
 */
#include "error/alloc.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace kelvara::error {

KelvaraError out_of_memory() { return Io{IoKind::OutOfMemory, "out of memory"}; }

KelvaraError out_of_memory(std::string_view key, std::uint64_t n) {
  return Io{IoKind::OutOfMemory, fmt::format("out of memory for `{}`: {} values do not fit in memory", key, n)};
}

std::uint64_t usable_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // sysconf reports -1 on failure, so either figure being unknown leaves 0, meaning no known
  // limit.
  std::uint64_t memory =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
  rlimit limit{};
  // A failed query or an unlimited address space keeps the physical figure.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto space = static_cast<std::uint64_t>(limit.rlim_cur);
    memory = memory == 0 ? space : std::min(memory, space);
  }
  return memory;
}

Status check_table_bytes(std::string_view key, std::string_view what, std::optional<std::uint64_t> values,
                         std::uint64_t value_bytes, std::uint64_t memory) {
  std::uint64_t bytes = 0;
  // An absent count is treated like an overflowing one; __builtin_mul_overflow returns true when
  // the product does not fit in 64 bits, as for 2^40 values of 2^30 bytes.
  if (!values || __builtin_mul_overflow(*values, value_bytes, &bytes)) {
    return std::unexpected(invalid_parameter(key, fmt::format("{} need more than 2^64 bytes", what)));
  }
  // A memory of 0 disables the size test.
  if (memory > 0 && bytes > memory) {
    return std::unexpected(invalid_parameter(
        key, fmt::format("{} need {} bytes; this process may take at most {} bytes", what, bytes, memory)));
  }
  return {};
}

namespace {

// Rethrows the active exception unless it is an allocation failure.
void rethrow_unless_allocation() {
  try {
    // A bare throw rethrows the exception currently handled, so this must run inside a catch
    // handler; with none active it calls std::terminate.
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
