// The native binary model reader on arbitrary bytes (raw frames and zstd
// input), a raw frame also with its checksum rewritten. A model that reads
// and passes the structural check must write back to the same frame and
// predict on a small matrix without fault.
#include <cstdint>
#include <vector>

#include "model/io/native.hpp"
#include "support/native_round_trip.hpp"
#include "support/predict.hpp"
#include "support/reseal.hpp"

using namespace kelvara;

namespace {

void check(model::ByteView bytes) {
  auto read = model::native::read(bytes);
  if (!read) {
    (void)read.error().display();
    return;
  }
  if (!read->validate_structure()) return;

  fuzz::native_round_trip(*read);
  fuzz::predict_small(*read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const model::ByteView bytes(data, size);
  check(bytes);
  std::vector<std::uint8_t> fixed;
  if (fuzz::resealed(bytes, model::kNative.magic, fixed)) check(fixed);
  return 0;
}
