// The encodings of diffusion-model and forest-generator files.
#pragma once

#include <array>
#include <cstdint>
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

}  // namespace kelvara::model
