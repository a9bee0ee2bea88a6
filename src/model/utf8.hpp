// UTF-8 validation of texts read from model files.
#pragma once

#include <cstdint>
#include <span>

namespace kelvara::model {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short).
bool is_utf8(std::span<const std::uint8_t> bytes);

}  // namespace kelvara::model
