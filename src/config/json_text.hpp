// JSON texts inside training parameters: reading one untrusted text with a
// nesting limit, and the compact form that messages show a value in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace kelvara::config {

// Deeper texts are refused before anything walks them recursively.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Which member an object keeps when a key repeats. Foreign model documents
// read the first, as their binary (UBJSON) form does.
enum class DuplicateKeys : std::uint8_t { KeepLast, KeepFirst };

// One JSON value with nothing but white space around it; a fault is a Json
// error with the reader's description and its line and column.
Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                 DuplicateKeys duplicates = DuplicateKeys::KeepLast);

// The description in one of nlohmann's parse-error texts, without the
// exception's id and position ("syntax error while parsing value - ...").
std::string parse_error_text(std::string_view what);

// Compact JSON: no blanks, floats always with a fraction part or an exponent
// (2.0, 0.5, 1e300), strings with JSON escapes.
std::string compact_json(const nlohmann::json& value);

// Numbers equal only within one form (4 and 4.0 differ; signed and unsigned
// integers compare by value); containers element by element.
bool same_json(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace kelvara::config
