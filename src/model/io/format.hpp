// The boosted-model file formats and the names users give them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kelvara::model {

enum class ModelFormat : std::uint8_t {
  Binary,         // the native sectioned container
  Json,           // the native JSON document
  XgboostJson,    // XGBoost's JSON model document
  XgboostUbjson,  // XGBoost's UBJSON model document
  Lightgbm,       // LightGBM's text model (read only)
};

inline constexpr std::array<ModelFormat, 5> kModelFormats = {
    ModelFormat::Binary, ModelFormat::Json, ModelFormat::XgboostJson, ModelFormat::XgboostUbjson,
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

}  // namespace kelvara::model
