// Lists of native models as generator files hold them. The input is one
// byte k (the number of models, up to 15), k little-endian 32-bit frame
// lengths, then the frames. A list that reads writes back to frames that
// read again.
#include <cstdint>
#include <vector>

#include "model/io/le_bytes.hpp"
#include "model/io/model_list.hpp"
#include "support/expect.hpp"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t k = data[0] & 0x0F;
  if (size < 1 + 4 * k) return 0;
  std::vector<std::uint64_t> lengths;
  for (std::size_t i = 0; i < k; ++i) lengths.push_back(model::get_le<std::uint32_t>(data + 1 + 4 * i));
  const model::ByteView frames(data + 1 + 4 * k, size - 1 - 4 * k);

  auto models = model::read_models(lengths, frames, "models.lengths", "models.data");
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
