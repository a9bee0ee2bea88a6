// The peer formats as the format dispatch reaches them: XGBoost learner
// documents (JSON and UBJSON, read and written) and LightGBM text models
// (read only). This is the one place that connects them.
#pragma once

#include <cstdint>
#include <vector>

#include "error/error.hpp"
#include "model/io/sections.hpp"
#include "model/model.hpp"

namespace kelvara::model::peer {

// The learner document of `model`, pretty JSON or UBJSON.
Result<std::vector<std::uint8_t>> encode_xgboost(const BoostedModel& model, bool ubjson);
// A learner document (JSON text already checked to be UTF-8, or UBJSON).
Result<BoostedModel> decode_xgboost(ByteView bytes, bool ubjson);
// A LightGBM text model, already checked to be UTF-8.
Result<BoostedModel> decode_lightgbm(ByteView bytes);

}  // namespace kelvara::model::peer
