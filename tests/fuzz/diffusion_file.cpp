// Diffusion-model files. The input is read as a binary file (and, when it is
// a raw frame, also with its checksum rewritten) and as a JSON document. A
// model that reads writes back in both encodings, which read again.
#include <cstdint>
#include <vector>

#include "diffusion/file.hpp"
#include "support/expect.hpp"
#include "support/reseal.hpp"

using namespace kelvara;

namespace {

void round_trip(const diffusion::DiffusionModel& m) {
  for (model::DiffusionFormat f : model::kDiffusionFormats) {
    auto bytes = m.encode(f);
    if (!bytes) {
      (void)bytes.error().display();  // a non-finite number has no JSON form
      continue;
    }
    fuzz::expect(diffusion::DiffusionFile::decode(*bytes, f).has_value(), "a written model reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const model::ByteView bytes(data, size);
  (void)model::detect_generator_format(bytes);
  std::vector<std::uint8_t> fixed;
  const bool raw = fuzz::resealed(bytes, model::kDiffusionMagic, fixed);
  for (const model::ByteView input : {bytes, model::ByteView(fixed)}) {
    if (input.data() == fixed.data() && !raw) continue;
    for (model::DiffusionFormat f : model::kDiffusionFormats) {
      auto m = diffusion::DiffusionFile::decode(input, f);
      if (m) {
        round_trip(*m);
      } else {
        (void)m.error().display();
      }
    }
  }
  return 0;
}
