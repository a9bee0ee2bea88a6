// Diffusion-model files: the sectioned binary container (magic "KVDM",
// version 1) and the pretty-printed JSON document. Every model read back has
// passed the model check.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "diffusion/model.hpp"
#include "error/error.hpp"
#include "model/io/container.hpp"
#include "model/io/generator_format.hpp"

namespace kelvara::diffusion {

namespace format {

inline constexpr std::string_view kWriter = "kelvara 0.2.0";

// True for the 25 section names the binary reader knows.
bool is_diffusion_section(std::string_view name);

inline constexpr model::ContainerSpec kContainer{model::kDiffusionMagic, 1, "diffusion model", is_diffusion_section};

// The sealed container; the regressor as one uncompressed native frame, the
// residualizer's models as a model list.
Result<std::vector<std::uint8_t>> write(const DiffusionModel& model);
// The binary reader. Every zstd frame inside (the embedded models included)
// inflates within the one allowance of the input's size.
Result<DiffusionModel> read(model::ByteView bytes);

}  // namespace format

namespace document {

// The JSON document, two-space indentation, keys in field order.
Result<std::vector<std::uint8_t>> write(const DiffusionModel& model);
// One document object and nothing but blanks after it; every refusal is a
// JSON error with a position.
Result<DiffusionModel> read(std::span<const std::uint8_t> bytes);

}  // namespace document

// The model stored in `bytes` of `format`.
Result<DiffusionModel> decode(std::span<const std::uint8_t> bytes, model::DiffusionFormat format);

}  // namespace kelvara::diffusion
