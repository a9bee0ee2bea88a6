/*
 * Checks one UTF-8 sequence at a time and escapes the bytes that fail the check.
 * `escape_invalid_utf8` walks the text with `utf8_sequence`, copying each valid sequence and
 * writing each byte of an invalid start as `\xNN`. It then skips exactly the bytes that sequence
 * claimed.
 */
#include "error/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kelvara::error {

Utf8Sequence utf8_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t first = byte(at);
  if (first < 0x80) return {1, true, false};
  // Width of the sequence and the allowed range of its second byte, which
  // rules out overlong forms, surrogates and code points above U+10FFFF.
  std::size_t width = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong two-byte forms, so two-byte leads start at 0xC2.
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    // After E0, a second byte below A0 would be overlong. After ED, one above 9F would encode a
    // surrogate (D800–DFFF).
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    // After F0, a second byte below 90 would be overlong. After F4, one above 8F would go past
    // U+10FFFF.
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  }
  // Continuation bytes 80–BF and the leads C0, C1 and F5–FF start nothing and are reported as one
  // invalid byte.
  if (width == 0) return {1, false, false};
  for (std::size_t k = 1; k < width; ++k) {
    // `cut_short`: the text ends inside the sequence, and the length counts only the bytes
    // present.
    if (at + k >= text.size()) return {k, false, true};
    const std::uint8_t b = byte(at + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // The offending byte is not counted, so the caller reads it again as a new start. For example,
    // "\xE2\x28" gives E2 with length 1, and then 0x28 is read as "(".
    if (!ok) return {k, false, false};
  }
  return {width, true, false};
}

std::string escape_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence s = utf8_sequence(text, i);
    if (s.valid) {
      out.append(text.substr(i, s.length));
    } else {
      for (std::size_t k = 0; k < s.length; ++k) {
        // Example: a cut-short "\xE2\x82" at the end becomes the eight characters `\xe2\x82`.
        out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[i + k]));
      }
    }
    i += s.length;
  }
  return out;
}

}  // namespace kelvara::error
