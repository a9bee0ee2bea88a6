// Model bytes in and out by format: the one place the Booster reaches the
// model file formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "model/io/format.hpp"
#include "model/model.hpp"

namespace kelvara::python {

// The format the leading bytes show, or none.
std::optional<model::ModelFormat> detect_model_format(std::span<const std::uint8_t> bytes);

// The model the bytes hold in `format`, structurally checked.
Result<model::BoostedModel> decode_model(std::span<const std::uint8_t> bytes, model::ModelFormat format);

// The model encoded in `format`.
Result<std::vector<std::uint8_t>> encode_model(const model::BoostedModel& model, model::ModelFormat format);

}  // namespace kelvara::python
