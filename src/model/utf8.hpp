// UTF-8 validation of text read from model files, with the fault described
// as a reader can act on it (where, and whether the text was merely cut off).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvara::model {

// Nothing for valid UTF-8; otherwise "invalid utf-8 sequence of {n} bytes
// from index {i}" or, when the text ends inside a sequence, "incomplete
// utf-8 byte sequence from index {i}" (i: the length of the valid prefix).
std::optional<std::string> utf8_fault(std::string_view text);

}  // namespace kelvara::model
