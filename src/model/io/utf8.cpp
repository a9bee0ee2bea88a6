#include "model/io/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kelvara::model {

std::optional<std::string> utf8_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    // Width of the sequence and the allowed range of its second byte, which
    // rules out overlong forms, surrogates and code points above U+10FFFF.
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      if (first == 0xE0) lo = 0xA0;
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    }
    auto invalid = [&](std::size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t b = bytes[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace kelvara::model
