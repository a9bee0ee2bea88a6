// LightGBM 4.x text models in: the layout checked, the header and tree
// blocks read, every tree and the objective line converted, and the model
// checked like every other loaded model. LightGBM models are never written.
#pragma once

#include <string_view>

#include "error/error.hpp"
#include "model/model.hpp"

namespace kelvara::model::lightgbm {

// The model of a whole LightGBM text (valid UTF-8, checked by the caller).
Result<BoostedModel> import_lightgbm_text(std::string_view text);

}  // namespace kelvara::model::lightgbm
