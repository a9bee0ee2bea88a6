// Diffusion-model files (magic "KVDM", version 1): the method's sections, the
// counts, the label standardization, the residualizer's models as a model
// list and the regressor as one uncompressed native frame; in JSON, the same
// fields as members.
#pragma once

#include <array>
#include <string_view>

#include "diffusion/generator_file.hpp"
#include "diffusion/model.hpp"

namespace kelvara::diffusion {

struct DiffusionFileKind {
  using Model = DiffusionModel;
  static constexpr ContainerHeader kHeader{model::kDiffusionMagic, 1, "diffusion model"};
  // The section names the binary reader knows, the writer's first.
  static constexpr std::array<std::string_view, 25> kSections = {
      "diffusion.writer",
      "diffusion.method",
      "score.sde",
      "score.sde_min",
      "score.sde_max",
      "score.parameterization",
      "score.sigma_data",
      "score.noise_level_feature",
      "flow.path",
      "flow.beta_min",
      "flow.beta_max",
      "flow.solver",
      "time.sampling",
      "time.mean",
      "time.std",
      "diffusion.n_steps",
      "diffusion.n_features",
      "diffusion.n_outputs",
      "target.mean",
      "target.scale",
      "residual.center",
      "residual.scale",
      "residual.model_lengths",
      "residual.models",
      "regressor.model",
  };
};

using DiffusionFile = GeneratorFile<DiffusionFileKind>;
extern template struct GeneratorFile<DiffusionFileKind>;

}  // namespace kelvara::diffusion
