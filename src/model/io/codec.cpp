/*
 * Dispatches model saving and loading on the format tag, and passes any thrown exception to
 * out_of_memory_or_rethrow. The native binary form is built as sections and sealed into a
 * container. The two text imports are checked for UTF-8 before parsing.
 */
#include "model/io/codec.hpp"

#include <fmt/format.h>

#include <string_view>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "model/io/json/document.hpp"
#include "model/io/lightgbm/import.hpp"
#include "model/io/native.hpp"
#include "model/io/utf8.hpp"
#include "model/io/xgboost/document.hpp"

namespace kelvara::model {
namespace {

// The bytes as text, when they are UTF-8.
Result<std::string_view> utf8_text(ByteView bytes, ModelFormat format) {
  // Views the bytes as characters without copying, so the text lives only as long as the caller's
  // buffer.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const auto fault = utf8_fault(text)) {
    return fail(error::model_format(fmt::format("`{}` model is not UTF-8: {}", name_of(format), *fault)));
  }
  return text;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode(const BoostedModel& model, ModelFormat format) try {
  switch (format) {
    case ModelFormat::Binary: {
      Writer sections = KV_TRY(native::sections(model));
      // The built size goes to seal, which weighs it against the expansion limit to choose between
      // compressed and raw storage.
      const std::uint64_t built = native::built_size(sections);
      return kNative.seal(std::move(sections), built);
    }
    case ModelFormat::Json: return json::encode(model);
    case ModelFormat::XgboostJson: return xgboost::export_xgboost_json(model);
    case ModelFormat::XgboostUbjson: return xgboost::export_xgboost_ubjson(model);
    // Breaks out to the refusal below rather than returning inside the switch.
    case ModelFormat::Lightgbm: break;
  }
  return fail(error::invalid_parameter(
      "format", "LightGBM text is an import-only format: LightGBM models load, but do not save"));
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

// Every reader but the native one applies the structural check itself.
Result<BoostedModel> decode(ByteView bytes, ModelFormat format) try {
  switch (format) {
    case ModelFormat::Binary: {
      BoostedModel model = KV_TRY(native::read(bytes));
      KV_CHECK(model.validate_structure());
      return model;
    }
    case ModelFormat::Json: return json::decode(bytes);
    case ModelFormat::XgboostJson: return xgboost::import_xgboost_json(KV_TRY(utf8_text(bytes, format)));
    case ModelFormat::XgboostUbjson: return xgboost::import_xgboost_ubjson(bytes);
    case ModelFormat::Lightgbm: return lightgbm::import_lightgbm_text(KV_TRY(utf8_text(bytes, format)));
  }
  // Reached only for a tag outside the enum's listed members.
  error::broken_invariant("unknown model format");
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::model
