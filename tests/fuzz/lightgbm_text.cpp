// LightGBM 4.x text models (UTF-8, as the caller checks). A text that loads
// is a checked model: it predicts and writes natively and back.
#include <cstdint>
#include <string_view>

#include "model/io/lightgbm/import.hpp"
#include "model/io/utf8.hpp"
#include "support/native_round_trip.hpp"
#include "support/predict.hpp"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const model::ByteView bytes(data, size);
  if (!model::is_utf8(bytes)) return 0;
  auto m = model::lightgbm::import_lightgbm_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) {
    (void)m.error().display();
    return 0;
  }
  fuzz::predict_small(*m);
  fuzz::native_round_trip(*m);
  return 0;
}
