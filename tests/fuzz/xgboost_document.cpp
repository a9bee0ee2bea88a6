// XGBoost learner documents. The first byte chooses the form of the rest
// (bit 0: UBJSON, else JSON text, which must be UTF-8 as the caller checks).
// A document that loads is a checked model: it predicts, writes natively
// and back, and exports in both forms to documents that load to a model
// exporting the same bytes.
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/io/utf8.hpp"
#include "model/io/xgboost/document.hpp"
#include "support/expect.hpp"
#include "support/native_round_trip.hpp"
#include "support/predict.hpp"

using namespace kelvara;

namespace {

void exports_settle(const model::BoostedModel& m) {
  auto json = model::xgboost::export_xgboost_json(m);
  if (json) {
    auto back = model::xgboost::import_xgboost_json(
        std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
    fuzz::expect(back.has_value(), "an exported JSON document loads");
    auto again = model::xgboost::export_xgboost_json(*back);
    fuzz::expect(again.has_value() && *again == *json, "export, load, export gives the same JSON");
  }
  auto ubj = model::xgboost::export_xgboost_ubjson(m);
  if (ubj) {
    auto back = model::xgboost::import_xgboost_ubjson(*ubj);
    fuzz::expect(back.has_value(), "an exported UBJSON document loads");
    auto again = model::xgboost::export_xgboost_ubjson(*back);
    fuzz::expect(again.has_value() && *again == *ubj, "export, load, export gives the same UBJSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const model::ByteView rest(data + 1, size - 1);
  Result<model::BoostedModel> m = fail(model::format_error("unread"));
  if ((data[0] & 1) != 0) {
    m = model::xgboost::import_xgboost_ubjson(rest);
  } else {
    if (!model::is_utf8(rest)) return 0;
    m = model::xgboost::import_xgboost_json(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  if (!m) {
    (void)m.error().display();
    return 0;
  }
  fuzz::predict_small(*m);
  fuzz::native_round_trip(*m);
  exports_settle(*m);
  return 0;
}
