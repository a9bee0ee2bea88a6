// The UBJSON decoder on arbitrary bytes: one value, with no-op markers
// before it. A value that decodes encodes again (unless it holds an integer
// of 2^63 or more, which UBJSON cannot hold) and decodes to an equal value.
#include <cstdint>

#include "model/io/ubjson.hpp"
#include "support/expect.hpp"

using namespace kelvara;
using model::ubjson::Decoder;
using model::ubjson::Encoder;

namespace {

kelvara::Result<model::ubjson::Value> decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  while (d.peek() == 'N') (void)d.byte();
  const std::uint8_t marker = KV_TRY(d.byte());
  return d.value_of(marker, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = decode({data, size});
  if (!value) {
    (void)value.error().display();
    return 0;
  }
  Encoder encoder;
  if (!encoder.value(*value)) return 0;
  auto again = decode(encoder.output());
  fuzz::expect(again.has_value(), "an encoded value decodes");
  fuzz::expect(*again == *value, "decode, encode, decode gives an equal value");
  return 0;
}
