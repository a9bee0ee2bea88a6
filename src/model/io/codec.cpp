#include "model/io/codec.hpp"

#include <fmt/format.h>

#include <string_view>

#include "error/invariant.hpp"
#include "model/io/json/document.hpp"
#include "model/io/native.hpp"
#include "model/io/peer_formats.hpp"
#include "model/io/utf8.hpp"

namespace kelvara::model {
namespace {

Status require_utf8(ByteView bytes, ModelFormat format) {
  const auto fault = utf8_fault(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!fault) return {};
  return fail(error::model_format(fmt::format("{} model is not UTF-8: {}", debug_name(format), *fault)));
}

Result<BoostedModel> checked(Result<BoostedModel> model) {
  if (model) KV_CHECK(model->validate_structure());
  return model;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode(const BoostedModel& model, ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary: return kNative.seal(KV_TRY(native::sections(model)));
    case ModelFormat::Json: return json::encode(model);
    case ModelFormat::XgboostJson: return peer::encode_xgboost(model, false);
    case ModelFormat::XgboostUbjson: return peer::encode_xgboost(model, true);
    case ModelFormat::Lightgbm: break;
  }
  return fail(error::invalid_parameter(
      "format", "LightGBM text is an import-only format: LightGBM models load, but do not save"));
}

Result<BoostedModel> decode(ByteView bytes, ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary: return checked(native::read(bytes));
    case ModelFormat::Json: return json::decode(bytes);
    case ModelFormat::XgboostJson:
      KV_CHECK(require_utf8(bytes, format));
      return checked(peer::decode_xgboost(bytes, false));
    case ModelFormat::XgboostUbjson: return checked(peer::decode_xgboost(bytes, true));
    case ModelFormat::Lightgbm:
      KV_CHECK(require_utf8(bytes, format));
      return checked(peer::decode_lightgbm(bytes));
  }
  error::broken_invariant("unknown model format");
}

}  // namespace kelvara::model
