// Diffusion-model files (magic "KVDM", version 1): the method's sections, the
// counts, the label standardization, the residualizer's models as a model
// list and the regressor as one uncompressed native frame; in JSON, the same
// fields as members.
#pragma once

#include <string_view>

#include "diffusion/generator_file.hpp"
#include "diffusion/model.hpp"

namespace kelvara::diffusion {

// True for the 25 section names the binary reader knows.
bool is_diffusion_section(std::string_view name);

struct DiffusionFileKind {
  using Model = DiffusionModel;
  static constexpr model::ContainerSpec kContainer{model::kDiffusionMagic, 1, "diffusion model", is_diffusion_section};
  static constexpr std::string_view kWriterSection = "diffusion.writer";
};

using DiffusionFile = GeneratorFile<DiffusionFileKind>;
extern template struct GeneratorFile<DiffusionFileKind>;

}  // namespace kelvara::diffusion
