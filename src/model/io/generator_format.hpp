// The encodings of diffusion-model and forest-generator files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelvara::model {

enum class DiffusionFormat : std::uint8_t {
  Binary,  // the sectioned binary container
  Json,    // the JSON document
};

inline constexpr std::array<DiffusionFormat, 2> kDiffusionFormats = {DiffusionFormat::Binary, DiffusionFormat::Json};

constexpr std::string_view name_of(DiffusionFormat format) {
  return format == DiffusionFormat::Binary ? "binary" : "json";
}

// The magics of the two generator containers ("KVDM", "KVFF").
inline constexpr std::uint32_t kDiffusionMagic = 0x4D44564Bu;
inline constexpr std::uint32_t kForestMagic = 0x4646564Bu;

// The encoding the bytes begin like: binary for a zstd frame or either
// generator magic, JSON for an object that opens with a key or closes at
// once; none otherwise. Looks only at the leading bytes.
std::optional<DiffusionFormat> detect_generator_format(std::span<const std::uint8_t> bytes);

}  // namespace kelvara::model
