// Forest-generator files: the sectioned binary container (magic "KVFF",
// version 1) and the pretty-printed JSON document. Every model read back has
// passed the model check.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "diffusion/forest/model.hpp"
#include "error/error.hpp"
#include "model/io/container.hpp"
#include "model/io/generator_format.hpp"

namespace kelvara::diffusion::forest {

namespace format {

inline constexpr std::string_view kWriter = "kelvara 0.2.0";

// True for the 17 section names the binary reader knows.
bool is_forest_section(std::string_view name);

inline constexpr model::ContainerSpec kContainer{model::kForestMagic, 1, "forest model", is_forest_section};

// The sealed container; the regressors as a model list.
Result<std::vector<std::uint8_t>> write(const ForestModel& model);
// The binary reader. Every zstd frame inside (the regressors' included)
// inflates within the one allowance of the input's size.
Result<ForestModel> read(model::ByteView bytes);

}  // namespace format

namespace document {

// The JSON document, two-space indentation, keys in field order.
Result<std::vector<std::uint8_t>> write(const ForestModel& model);
// One document object and nothing but blanks after it; every refusal is a
// JSON error with a position.
Result<ForestModel> read(std::span<const std::uint8_t> bytes);

}  // namespace document

// The model stored in `bytes` of `format`.
Result<ForestModel> decode(std::span<const std::uint8_t> bytes, model::DiffusionFormat format);

}  // namespace kelvara::diffusion::forest
