// UTF-8 validation of text read from model files, with the fault described
// as a reader can act on it (where, and whether the text was merely cut off).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvara::model {

// Nothing for valid UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short); otherwise "invalid utf-8 sequence of {n}
// bytes from index {i}" or, when the text ends inside a sequence, "incomplete
// utf-8 byte sequence from index {i}" (i: the length of the valid prefix).
std::optional<std::string> utf8_fault(std::string_view text);

inline bool is_utf8(std::span<const std::uint8_t> bytes) {
  return !utf8_fault(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kelvara::model
