// The sectioned binary container that frames every binary file of the system:
// magic, version, the section table and payloads, an XXH64 checksum, stored as
// a zstd frame or raw when the compressed frame would expand past the reader's
// bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/io/sections.hpp"

namespace kelvara::model {

// One framed format. Instances are static constants.
struct ContainerSpec {
  std::uint32_t magic;  // the four file bytes read as one little-endian word
  std::uint8_t version;
  std::string_view display_name;  // names the format in every message
  KnownName known;                // the section names its reader keeps

  // Appends one frame of `sections` to `out` (which may already hold bytes)
  // and returns the checksum written, computed over the appended frame only.
  std::uint64_t frame_into(Writer&& sections, std::vector<std::uint8_t>& out) const;

  // Frames `sections` and compresses the frame (zstd, level 3); the raw frame
  // is kept when its compressed form would expand past the reader's bound.
  Result<std::vector<std::uint8_t>> seal(Writer&& sections) const;
};

// The length a zstd input of `compressed` bytes may expand to when read:
// max(compressed x 4096, 256 MiB), saturating.
std::uint64_t expansion_limit(std::uint64_t compressed);

// Stored bytes with any zstd framing undone: either a view of the input (raw
// frames are not copied) or the decompressed buffer.
class Unpacked {
 public:
  explicit Unpacked(ByteView borrowed) : borrowed_(borrowed) {}
  explicit Unpacked(std::vector<std::uint8_t> owned) : owned_(std::move(owned)) {}

  ByteView bytes() const { return owned_ ? ByteView(*owned_) : borrowed_; }
  bool is_decompressed() const { return owned_.has_value(); }

 private:
  std::optional<std::vector<std::uint8_t>> owned_;
  ByteView borrowed_;
};

// Undoes `ContainerSpec::seal`: zstd input is decompressed (several frames
// back to back decode into one output) with at most `expansion_limit` bytes
// kept; anything else is returned unchanged.
Result<Unpacked> unpack(ByteView stored);

// Checks magic, version, length and checksum of an unpacked frame and returns
// its body (section count, headers and payloads), a view into `frame`.
Result<ByteView> section_table(ByteView frame, const ContainerSpec& spec);

// XXH64 with seed 0.
std::uint64_t xxh64(ByteView bytes);

}  // namespace kelvara::model
