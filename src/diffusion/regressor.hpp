// The rule a stored boosted model must meet to serve as a regressor of a
// generative model (the diffusion regressor, its residualizer's fold models,
// a forest generator's models).
#pragma once

#include <cstdint>
#include <string_view>

#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::diffusion {

// A reg:squarederror model (scale_pos_weight 1) of `n_features` features and
// `n_outputs` outputs; else a model-format error naming the model `name`.
Status check_regressor(std::string_view name, const model::BoostedModel& model, std::uint64_t n_features,
                       std::uint64_t n_outputs);

}  // namespace kelvara::diffusion
