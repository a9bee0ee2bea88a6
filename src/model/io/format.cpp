/*
 * Guesses a model format from the input's start: a four-byte little-endian magic at offset 0 marks
 * the binary container; otherwise, after leading white space, a bare "tree" line marks LightGBM,
 * and an opening brace leads to UBJSON or one of the two JSON formats.
 */
#include "model/io/format.hpp"

#include <algorithm>
#include <string_view>

#include <zstd.h>

#include "model/io/le_bytes.hpp"
#include "model/io/native.hpp"

namespace kelvara::model {
namespace {

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Markers that may follow the opening brace of a UBJSON object.
bool is_ubjson_marker(std::uint8_t c) {
  constexpr std::string_view kMarkers = "ILNUil#$";
  return kMarkers.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<ModelFormat> detect_format(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  // Magics count at offset 0 only.
  if (bytes.size() >= 4) {
    const std::uint32_t magic = get_le<std::uint32_t>(bytes.data());
    if (magic == ZSTD_MAGICNUMBER || magic == kNative.magic || magic == kLegacyNativeMagic) return ModelFormat::Binary;
  }
  std::size_t p = 0;
  while (p < bytes.size() && is_blank(bytes[p])) ++p;
  if (p == bytes.size()) return std::nullopt;

  const std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + p, bytes.size() - p);
  // "tree" must end its line, so "trees" or "tree 1" do not match.
  if (rest.size() >= 5 && rest.starts_with("tree") && (rest[4] == '\n' || rest[4] == '\r')) {
    return ModelFormat::Lightgbm;
  }
  if (rest.front() != '{' || rest.size() == 1) return std::nullopt;
  // No white space may come between the brace and a UBJSON marker.
  if (is_ubjson_marker(static_cast<std::uint8_t>(rest[1]))) return ModelFormat::XgboostUbjson;
  std::size_t q = 1;
  while (q < rest.size() && is_blank(static_cast<std::uint8_t>(rest[q]))) ++q;
  if (q == rest.size() || (rest[q] != '"' && rest[q] != '}')) return std::nullopt;
  const std::string_view whole(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The search covers the whole input, leading blanks and string values included, so "learner"
  // anywhere picks the XGBoost reading.
  return whole.find("\"learner\"") != std::string_view::npos ? ModelFormat::XgboostJson : ModelFormat::Json;
}

}  // namespace kelvara::model
