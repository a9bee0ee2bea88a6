// The native binary model reader on arbitrary bytes (raw frames and zstd
// input), a raw frame also with its checksum rewritten. A model that reads
// and passes the structural check must write back to the same frame and
// predict on a small matrix without fault.
#include <cmath>
#include <cstdint>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/io/native.hpp"
#include "support/expect.hpp"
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

  auto sections = model::native::sections(*read);
  fuzz::expect(sections.has_value(), "a checked model writes");
  std::vector<std::uint8_t> frame;
  model::kNative.frame_into(std::move(*sections), frame);
  auto again = model::native::read(frame);
  fuzz::expect(again.has_value(), "a written model reads back");
  auto second = model::native::sections(*again);
  fuzz::expect(second.has_value(), "a model read back writes");
  std::vector<std::uint8_t> frame_again;
  model::kNative.frame_into(std::move(*second), frame_again);
  fuzz::expect(frame == frame_again, "write, read, write gives the same frame");

  // Predictions walk every tree; keep the matrix small.
  if (read->n_features <= 64) {
    const std::size_t cols = read->n_features;
    std::vector<float> values(2 * cols, 0.5f);
    for (std::size_t j = 0; j < cols; j += 2) values[j] = NAN;
    auto m = data::DMatrix::from_dense_vec(std::move(values), 2, cols);
    if (m) {
      (void)read->predict_margin(*m, std::nullopt);
      (void)read->predict_leaf_all(*m);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const model::ByteView bytes(data, size);
  check(bytes);
  std::vector<std::uint8_t> fixed;
  if (fuzz::resealed(bytes, model::kNative.magic, fixed)) check(fixed);
  return 0;
}
