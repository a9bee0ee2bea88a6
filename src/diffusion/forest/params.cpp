/*
 * Holds the column-kind names, the two forest presets and the parameter check, which validates the
 * method before the regressor parameters.
 */
#include "diffusion/forest/params.hpp"

#include "diffusion/params.hpp"

namespace kelvara::diffusion::forest {

std::string_view column_kind_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Continuous: return "continuous";
    case ColumnKind::Integer: return "integer";
    // Categorical breaks out to the shared return, so every path returns a name.
    case ColumnKind::Categorical: break;
  }
  return "categorical";
}

config::TrainingParams ForestParams::preset_regressor() {
  config::TrainingParams p;
  p.tree_method = config::TreeMethod::Hist;
  p.grow_policy = config::GrowPolicy::Depthwise;
  p.eta = 0.3;
  p.max_depth = 7;
  p.max_leaves = 0;
  p.min_child_weight = 1.0;
  p.lambda = 0.0;
  p.alpha = 0.0;
  p.max_bin = 256;
  return p;
}

ForestParams ForestParams::forest_flow() {
  ForestParams p;
  p.method.kind = Flow{};
  // 50 meets try_from's at-least-2 rule, so the result holds a value to dereference.
  p.n_t = *NoiseLevels::try_from(50);
  p.duplicate_k = 100;
  p.training = preset_regressor();
  p.num_boost_round = 100;
  p.seed = 0;
  return p;
}

ForestParams ForestParams::forest_diffusion() {
  // The diffusion preset copies every flow setting and replaces only the method, with beta running
  // from 0.1 to 8.
  ForestParams p = forest_flow();
  p.method.kind = VpDiffusion{0.1, 8.0};
  return p;
}

Status ForestParams::validate() const {
  KV_CHECK(method.validate());
  return validate_regressor_params("training", training);
}

}  // namespace kelvara::diffusion::forest
