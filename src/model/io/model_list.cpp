/*
 * Packs several boosted models into two flat sections and reads them back. `write_models` frames
 * each model's native sections into one byte buffer, records each frame's length and sums the
 * sizes that reading will build. `read_models` walks the lengths over `data` in order, reading
 * each frame under one shared budget and checking its structure.
 */
#include "model/io/model_list.hpp"

#include <fmt/format.h>

#include "error/alloc.hpp"
#include "model/io/native.hpp"

namespace kelvara::model {

Result<ModelList> write_models(std::span<const BoostedModel> models) try {
  ModelList out;
  out.lengths.reserve(models.size());
  for (const BoostedModel& m : models) {
    Writer w = KV_TRY(native::sections(m));
    // Summed before the writer is moved into the frame.
    out.built += native::built_size(w);
    const std::size_t before = out.data.size();
    kNative.frame_into(std::move(w), out.data);
    out.lengths.push_back(out.data.size() - before);
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<std::vector<BoostedModel>> read_models(std::span<const std::uint64_t> lengths, ByteView data,
                                              std::string_view lengths_section, std::string_view data_section) {
  ReadBudget budget = ReadBudget::for_input(data.size());
  return read_models(lengths, data, lengths_section, data_section, budget);
}

Result<std::vector<BoostedModel>> read_models(std::span<const std::uint64_t> lengths, ByteView data,
                                              std::string_view lengths_section, std::string_view data_section,
                                              ReadBudget& budget) try {
  // No room is reserved from the length list: its count is backed by nothing
  // until the frames are read, so the list grows with the models read.
  std::vector<BoostedModel> out;
  std::size_t pos = 0;
  for (std::uint64_t len : lengths) {
    // Written as a subtraction from the remaining bytes so the bound check cannot wrap; `pos`
    // never exceeds `data.size()`.
    if (len > data.size() - pos) {
      return fail(format_error(fmt::format("section `{}` is out of range", lengths_section)));
    }
    BoostedModel m = KV_TRY(native::read(data.subspan(pos, static_cast<std::size_t>(len)), budget));
    KV_CHECK(m.validate_structure());
    out.push_back(std::move(m));
    pos += static_cast<std::size_t>(len);
  }
  // Lengths that stop short of the data's end leave bytes that no model claims, and these are
  // refused.
  if (pos != data.size()) {
    return fail(format_error(fmt::format("section `{}` has bytes past its models", data_section)));
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::model
