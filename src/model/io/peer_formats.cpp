#include "model/io/peer_formats.hpp"

#include <fmt/format.h>

#include "model/io/format.hpp"

namespace kelvara::model::peer {
namespace {

// Until the XGBoost documents and the LightGBM importer are part of the
// library, their formats answer with this.
KelvaraError not_available(ModelFormat format) {
  return error::model_format(fmt::format("the `{}` format is not available yet", name_of(format)));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_xgboost(const BoostedModel&, bool ubjson) {
  return fail(not_available(ubjson ? ModelFormat::XgboostUbjson : ModelFormat::XgboostJson));
}

Result<BoostedModel> decode_xgboost(ByteView, bool ubjson) {
  return fail(not_available(ubjson ? ModelFormat::XgboostUbjson : ModelFormat::XgboostJson));
}

Result<BoostedModel> decode_lightgbm(ByteView) { return fail(not_available(ModelFormat::Lightgbm)); }

}  // namespace kelvara::model::peer
