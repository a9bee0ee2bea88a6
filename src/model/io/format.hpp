// The boosted-model file formats, the names users give them, and the guess of
// a byte string's format from its first bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelvara::model {

enum class ModelFormat : std::uint8_t {
  Binary,         // the native sectioned container
  Json,           // the native JSON document
  XgboostJson,    // XGBoost's JSON model document
  XgboostUbjson,  // XGBoost's UBJSON model document
  Lightgbm,       // LightGBM's text model (read only)
};

inline constexpr std::array<ModelFormat, 5> kModelFormats = {ModelFormat::Binary, ModelFormat::Json,
                                                             ModelFormat::XgboostJson, ModelFormat::XgboostUbjson,
                                                             ModelFormat::Lightgbm};

constexpr std::string_view name_of(ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary: return "binary";
    case ModelFormat::Json: return "json";
    case ModelFormat::XgboostJson: return "xgboost-json";
    case ModelFormat::XgboostUbjson: return "xgboost-ubjson";
    case ModelFormat::Lightgbm: return "lightgbm";
  }
  return "";
}

// The format the bytes begin like; none when they begin like no format. It
// looks at a few leading bytes (and, for JSON, searches the whole input for
// "learner") and never checks that the rest is valid.
std::optional<ModelFormat> detect_format(std::span<const std::uint8_t> bytes);

}  // namespace kelvara::model
