// Lists of native models as generator files hold them. The input is one
// byte k (the number of models, up to 15), k little-endian 32-bit frame
// lengths, then the frames; each raw frame is also read with its checksum
// rewritten. A list that reads writes back to frames that read again.
#include <cstdint>
#include <vector>

#include "model/io/le_bytes.hpp"
#include "model/io/model_list.hpp"
#include "model/io/native.hpp"
#include "support/expect.hpp"
#include "support/reseal.hpp"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t k = data[0] & 0x0F;
  if (size < 1 + 4 * k) return 0;
  std::vector<std::uint64_t> lengths;
  for (std::size_t i = 0; i < k; ++i) lengths.push_back(model::get_le<std::uint32_t>(data + 1 + 4 * i));
  const model::ByteView frames(data + 1 + 4 * k, size - 1 - 4 * k);

  // Each raw frame of the list also with its checksum rewritten.
  std::vector<std::uint8_t> fixed(frames.begin(), frames.end());
  std::size_t at = 0;
  for (std::uint64_t len : lengths) {
    if (len > fixed.size() - at) break;
    std::vector<std::uint8_t> frame;
    if (fuzz::resealed(model::ByteView(fixed).subspan(at, len), model::kNative.magic, frame)) {
      std::copy(frame.begin(), frame.end(), fixed.begin() + static_cast<std::ptrdiff_t>(at));
    }
    at += len;
  }
  (void)model::read_models(lengths, frames, "models.lengths", "models.data");
  auto models = model::read_models(lengths, fixed, "models.lengths", "models.data");
  if (!models) {
    (void)models.error().display();
    return 0;
  }
  auto list = model::write_models(*models);
  fuzz::expect(list.has_value(), "checked models write");
  auto again = model::read_models(list->lengths, list->data, "models.lengths", "models.data");
  fuzz::expect(again.has_value() && again->size() == models->size(), "a written list reads back");
  return 0;
}
