// The sectioned binary container that frames every binary file of the system:
// magic, version, the section table and payloads, an XXH64 checksum, stored as
// a zstd frame or raw when the compressed frame would expand past the reader's
// bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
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

// The bytes one read may still inflate. Every zstd frame met while reading
// one input draws on the same allowance, frames nested inside the inflated
// bytes (the models of a model list) included, so nesting cannot multiply
// what a small input expands to.
class InflateBudget {
 public:
  explicit InflateBudget(std::uint64_t allowance) : left_(allowance) {}
  // The allowance of reading `stored_size` bytes: their expansion limit.
  static InflateBudget for_input(std::uint64_t stored_size) { return InflateBudget(expansion_limit(stored_size)); }

  std::uint64_t left() const { return left_; }
  void spend(std::uint64_t n) { left_ -= n < left_ ? n : left_; }

 private:
  std::uint64_t left_;
};

// Decompressed bytes in a buffer that grew with the output.
class InflatedBytes {
 public:
  InflatedBytes() = default;
  InflatedBytes(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  InflatedBytes(InflatedBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  InflatedBytes& operator=(InflatedBytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  InflatedBytes(const InflatedBytes&) = delete;
  InflatedBytes& operator=(const InflatedBytes&) = delete;
  ~InflatedBytes();

  ByteView bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;  // from malloc
  std::size_t size_ = 0;
};

// Stored bytes with any zstd framing undone: either a view of the input (raw
// frames are not copied) or the decompressed buffer.
class Unpacked {
 public:
  explicit Unpacked(ByteView borrowed) : borrowed_(borrowed) {}
  explicit Unpacked(InflatedBytes owned) : owned_(std::move(owned)) {}

  ByteView bytes() const { return owned_ ? owned_->bytes() : borrowed_; }
  bool is_decompressed() const { return owned_.has_value(); }

 private:
  std::optional<InflatedBytes> owned_;
  ByteView borrowed_;
};

// Undoes `ContainerSpec::seal`: zstd input is decompressed (several frames
// back to back decode into one output) with at most `expansion_limit` bytes
// kept; anything else is returned unchanged.
Result<Unpacked> unpack(ByteView stored);
// The same within a read that began elsewhere: at most the smaller of the
// input's expansion limit and what `budget` has left comes out, and the
// output is charged to `budget`.
Result<Unpacked> unpack(ByteView stored, InflateBudget& budget);

// Checks magic, version, length and checksum of an unpacked frame and returns
// its body (section count, headers and payloads), a view into `frame`.
Result<ByteView> section_table(ByteView frame, const ContainerSpec& spec);

// XXH64 with seed 0.
std::uint64_t xxh64(ByteView bytes);

}  // namespace kelvara::model
