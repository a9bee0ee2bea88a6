// Random edits almost never keep a frame's XXH64 checksum right, so a
// target that read only the bytes as given would stop at the checksum
// check. Targets of framed formats also read a copy whose checksum is
// rewritten, which lets the edits reach the section and value readers.
#pragma once

#include <cstdint>
#include <vector>

#include "model/io/container.hpp"
#include "model/io/le_bytes.hpp"

namespace kelvara::fuzz {

// `bytes` with its last 8 bytes replaced by the XXH64 of the rest, when it
// starts with `magic` and is long enough to hold a checksum; else nothing.
inline bool resealed(model::ByteView bytes, std::uint32_t magic, std::vector<std::uint8_t>& out) {
  if (bytes.size() < 13 || model::get_le<std::uint32_t>(bytes.data()) != magic) return false;
  out.assign(bytes.begin(), bytes.end());
  std::vector<std::uint8_t> sum;
  model::put_le<std::uint64_t>(sum, model::xxh64(model::ByteView(out).first(out.size() - 8)));
  std::copy(sum.begin(), sum.end(), out.end() - 8);
  return true;
}

}  // namespace kelvara::fuzz
