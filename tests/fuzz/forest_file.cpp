// Forest-generator files. The input is read as a binary file (and, when it is
// a raw frame, also with its checksum rewritten) and as a JSON document. A
// model that reads writes back in both encodings, which read again, and
// decodes a few encoded rows.
#include <cstdint>
#include <vector>

#include "diffusion/forest/file.hpp"
#include "support/expect.hpp"
#include "support/reseal.hpp"

using namespace kelvara;

namespace {

void round_trip(const diffusion::forest::ForestModel& m) {
  for (model::DiffusionFormat f : model::kDiffusionFormats) {
    auto bytes = m.encode(f);
    if (!bytes) {
      (void)bytes.error().display();
      continue;
    }
    fuzz::expect(diffusion::forest::ForestFile::decode(*bytes, f).has_value(), "a written model reads back");
  }
  // Rows of zeros decode within the columns' ranges (the check guarantees
  // finite 32-bit bounds), whatever the scales.
  const std::vector<double> x(2 * m.width(), 0.0);
  std::vector<float> out(2 * m.columns.size());
  fuzz::expect(m.decode_rows(x, out).has_value(), "a checked model decodes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const model::ByteView bytes(data, size);
  std::vector<std::uint8_t> fixed;
  const bool raw = fuzz::resealed(bytes, model::kForestMagic, fixed);
  for (const model::ByteView input : {bytes, model::ByteView(fixed)}) {
    if (input.data() == fixed.data() && !raw) continue;
    for (model::DiffusionFormat f : model::kDiffusionFormats) {
      auto m = diffusion::forest::ForestFile::decode(input, f);
      if (m) {
        round_trip(*m);
      } else {
        (void)m.error().display();
      }
    }
  }
  return 0;
}
