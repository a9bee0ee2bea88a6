#include "error/alloc.hpp"

#include <new>
#include <stdexcept>
#include <utility>

namespace kelvara::error {

KelvaraError out_of_memory() { return Io{IoKind::OutOfMemory, "out of memory"}; }

std::unexpected<KelvaraError> out_of_memory_or_rethrow() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory());
  }
  std::unreachable();  // `throw;` never falls through
}

}  // namespace kelvara::error
