// Forest-generator files (magic "KVFF", version 1): the method, the noise
// levels, the column codec, the scales, the classes with their shares and the
// regressors as a model list; in JSON, the same fields as members.
#pragma once

#include <array>
#include <string_view>

#include "diffusion/forest/model.hpp"
#include "diffusion/generator_file.hpp"

namespace kelvara::diffusion::forest {

struct ForestFileKind {
  using Model = ForestModel;
  static constexpr ContainerHeader kHeader{model::kForestMagic, 1, "forest model"};
  // The section names the binary reader knows, the writer's first.
  static constexpr std::array<std::string_view, 17> kSections = {
      "forest.writer",      "forest.method", "forest.beta_min", "forest.beta_max", "forest.n_t",
      "forest.per_output",  "columns.kind",  "columns.min",     "columns.max",     "columns.category_counts",
      "columns.categories", "scales.min",    "scales.range",    "classes.values",  "classes.probs",
      "models.lengths",     "models.data",
  };
};

using ForestFile = GeneratorFile<ForestFileKind>;

}  // namespace kelvara::diffusion::forest

namespace kelvara::diffusion {
extern template struct GeneratorFile<forest::ForestFileKind>;
}  // namespace kelvara::diffusion
