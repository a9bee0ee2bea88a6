// UTF-8 decoding one sequence at a time (no overlong forms, no surrogates,
// nothing above U+10FFFF), and the escaping that keeps a message valid UTF-8
// when it quotes bytes of the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvara::error {

// The sequence that starts at text[at] (at < text.size()): `length` bytes of
// well-formed UTF-8, or, when not `valid`, the `length` bytes of its longest
// start that could still have begun a well-formed sequence (at least 1);
// `cut_short` when the text ends inside that start.
struct Utf8Sequence {
  std::size_t length = 1;
  bool valid = true;
  bool cut_short = false;
};
Utf8Sequence utf8_sequence(std::string_view text, std::size_t at);

// The text with every byte outside well-formed UTF-8 written as \xNN (two
// lower-case hex digits); valid text comes back unchanged.
std::string escape_invalid_utf8(std::string_view text);

}  // namespace kelvara::error
