// Allocation failure as an error value. Readers and constructors that size
// buffers from their input end in
//
//   Result<T> f(...) try { ... } catch (...) { return error::out_of_memory_or_rethrow(); }
//
// so that an allocation the machine cannot satisfy reaches the caller as an
// error instead of an exception crossing a `Result` contract.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace kelvara::error {

// The input/output error of kind OutOfMemory with the text "out of memory";
// Python raises it as MemoryError.
KelvaraError out_of_memory();

// The same for `n` values whose count the caller's setting `key` (a name
// that outlives the error) asked for: "out of memory for `{key}`: {n} values
// do not fit in memory".
KelvaraError out_of_memory(std::string_view key, std::uint64_t n);

// The memory this process may take, in bytes: the physical memory, or the
// limit on its address space when that is lower; 0 when neither is known.
// Sizes the caller gives are checked against it before anything is
// allocated for them.
std::uint64_t usable_memory();

// Counts of values or bytes that saturate: the largest count stands for a
// size no buffer holds, so it is refused like any other size too large.
inline std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}
inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

// A table of `values` values of `value_bytes` each whose size the caller's
// setting `key` (a name that outlives the error) chose, refused by that key
// when no count could express its bytes or they exceed `memory` (the memory
// this process may take; 0 when unknown): "{what} need {} bytes; this
// process may take at most {} bytes". `values` is null when its count
// already overflowed.
Status check_table_bytes(std::string_view key, std::string_view what, std::optional<std::uint64_t> values,
                         std::uint64_t value_bytes, std::uint64_t memory = usable_memory());

// Inside a catch handler: the out-of-memory error when the active exception
// is std::bad_alloc (any allocation failure) or std::length_error (a
// container asked for more than it can ever hold); any other exception is
// rethrown unchanged. With `key` and `n`, the error names them.
std::unexpected<KelvaraError> out_of_memory_or_rethrow();
std::unexpected<KelvaraError> out_of_memory_or_rethrow(std::string_view key, std::uint64_t n);

}  // namespace kelvara::error
