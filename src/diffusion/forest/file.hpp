// Forest-generator files (magic "KVFF", version 1): the method, the noise
// levels, the column codec, the scales, the classes with their shares and the
// regressors as a model list; in JSON, the same fields as members.
#pragma once

#include <string_view>

#include "diffusion/forest/model.hpp"
#include "diffusion/generator_file.hpp"

namespace kelvara::diffusion::forest {

// True for the 17 section names the binary reader knows.
bool is_forest_section(std::string_view name);

struct ForestFileKind {
  using Model = ForestModel;
  static constexpr model::ContainerSpec kContainer{model::kForestMagic, 1, "forest model", is_forest_section};
  static constexpr std::string_view kWriterSection = "forest.writer";
};

using ForestFile = GeneratorFile<ForestFileKind>;

}  // namespace kelvara::diffusion::forest

namespace kelvara::diffusion {
extern template struct GeneratorFile<forest::ForestFileKind>;
}  // namespace kelvara::diffusion
