/*
 * The magic is checked first, so any input of four or more bytes with a matching first word is
 * binary even if the rest looks like text; everything else goes to a JSON test that skips blanks,
 * form feed included, on both sides of the brace.
 */
#include "model/io/generator_format.hpp"

#include "model/io/le_bytes.hpp"

namespace kelvara::model {
namespace {

// The zstd frame magic as a little-endian word.
constexpr std::uint32_t kZstdFrameMagic = 0xFD2FB528u;

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<DiffusionFormat> detect_generator_format(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 4) {
    const std::uint32_t magic = get_le<std::uint32_t>(bytes.data());
    if (magic == kZstdFrameMagic || magic == kDiffusionMagic || magic == kForestMagic) return DiffusionFormat::Binary;
  }
  std::size_t i = 0;
  while (i < bytes.size() && is_blank(bytes[i])) ++i;
  if (i == bytes.size() || bytes[i] != '{') return std::nullopt;
  ++i;
  while (i < bytes.size() && is_blank(bytes[i])) ++i;
  if (i < bytes.size() && (bytes[i] == '}' || bytes[i] == '"')) return DiffusionFormat::Json;
  return std::nullopt;
}

}  // namespace kelvara::model
