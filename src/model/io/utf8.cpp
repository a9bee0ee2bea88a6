/*
 * Walks the text one UTF-8 sequence at a time using error::utf8_sequence and stops at the first
 * sequence that is cut off or invalid, reporting the index where it starts.
 */
#include "model/io/utf8.hpp"

#include <fmt/format.h>

#include "error/utf8.hpp"

namespace kelvara::model {

std::optional<std::string> utf8_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const error::Utf8Sequence s = error::utf8_sequence(text, i);
    if (s.cut_short) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!s.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", s.length, i);
    i += s.length;
  }
  return std::nullopt;
}

}  // namespace kelvara::model
