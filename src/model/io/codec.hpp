// Saving and loading a boosted model by format. Both directions are pure
// functions that return nothing partial; every model that `decode` returns
// has passed the structural model check.
#pragma once

#include <cstdint>
#include <vector>

#include "error/error.hpp"
#include "model/io/format.hpp"
#include "model/io/sections.hpp"
#include "model/model.hpp"

namespace kelvara::model {

// The model as bytes of `format`: the native container (compressed), the
// native JSON document, or an XGBoost learner document; LightGBM text is
// refused (invalid parameter `format`), being import-only.
Result<std::vector<std::uint8_t>> encode(const BoostedModel& model, ModelFormat format);

// The checked model stored in `bytes` of `format`. The two text formats of
// the peers must be UTF-8 ("{format} model is not UTF-8: {where}").
Result<BoostedModel> decode(ByteView bytes, ModelFormat format);

}  // namespace kelvara::model
