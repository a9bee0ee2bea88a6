// Lists of boosted models inside generator files: one section of frame
// lengths and one section of uncompressed native frames back to back.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/io/container.hpp"
#include "model/io/sections.hpp"
#include "model/model.hpp"

namespace kelvara::model {

struct ModelList {
  std::vector<std::uint64_t> lengths;  // one per model, in bytes
  std::vector<std::uint8_t> data;      // the models' raw native frames in order
  // What reading the models builds (`native::built_size`), summed: a file that
  // holds the list tells `ContainerSpec::seal`.
  std::uint64_t built = 0;
};

// Frames every model under the native format, uncompressed.
Result<ModelList> write_models(std::span<const BoostedModel> models);

// The checked models of a list; `lengths_section` and `data_section` name the
// two sections in messages. Compressed models inflate within one allowance
// for the whole list: the expansion limit of `data`'s length.
Result<std::vector<BoostedModel>> read_models(std::span<const std::uint64_t> lengths, ByteView data,
                                              std::string_view lengths_section, std::string_view data_section);
// The same inside a larger read (a compressed generator file) whose
// allowance `budget` holds.
Result<std::vector<BoostedModel>> read_models(std::span<const std::uint64_t> lengths, ByteView data,
                                              std::string_view lengths_section, std::string_view data_section,
                                              ReadBudget& budget);

}  // namespace kelvara::model
