// The native JSON model document on arbitrary bytes. A document that loads
// is a checked model: it predicts, writes natively and back, and encodes to
// a document that loads to a model encoding the same bytes.
#include <cstdint>
#include <vector>

#include "model/io/json/document.hpp"
#include "support/expect.hpp"
#include "support/native_round_trip.hpp"
#include "support/predict.hpp"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = model::json::decode({data, size});
  if (!m) {
    (void)m.error().display();
    return 0;
  }
  fuzz::predict_small(*m);
  fuzz::native_round_trip(*m);
  auto text = model::json::encode(*m);
  fuzz::expect(text.has_value(), "a checked model encodes as JSON");
  auto back = model::json::decode(*text);
  fuzz::expect(back.has_value(), "an encoded JSON document decodes");
  auto again = model::json::encode(*back);
  fuzz::expect(again.has_value() && *again == *text, "encode, decode, encode gives the same JSON");
  return 0;
}
