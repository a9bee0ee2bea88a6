// Loading as a caller without a format name does: the format guessed from
// the first bytes, then the model decoded in that format. Whatever loads is
// checked and encodes in every format that can hold it to bytes that are
// detected as that format and decode.
#include <cstdint>
#include <vector>

#include "model/io/codec.hpp"
#include "model/io/format.hpp"
#include "support/expect.hpp"
#include "support/predict.hpp"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const model::ByteView bytes(data, size);
  const auto format = model::detect_format(bytes);
  if (!format) return 0;
  auto m = model::decode(bytes, *format);
  if (!m) {
    (void)m.error().display();
    return 0;
  }
  fuzz::predict_small(*m);
  for (model::ModelFormat f : model::kModelFormats) {
    auto encoded = model::encode(*m, f);
    if (!encoded) continue;  // a format that cannot hold this model
    fuzz::expect(model::detect_format(*encoded) == f, "encoded bytes are detected as their format");
    fuzz::expect(model::decode(*encoded, f).has_value(), "encoded bytes decode");
  }
  return 0;
}
