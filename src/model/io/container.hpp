// The sectioned binary container that frames every binary file of the system:
// magic, version, the section table and payloads, an XXH64 checksum, stored as
// a zstd frame or raw when reading the compressed frame would take more memory
// than the reader allows.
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

  // Frames `sections` and compresses the frame (zstd, level 3). `built` is
  // what the format's reader builds in memory from the frame, which draws on
  // the same allowance as the inflated frame (`ReadBudget`); the raw frame is
  // kept when the two together would pass the allowance of the compressed
  // frame, so that whatever is sealed reads back.
  Result<std::vector<std::uint8_t>> seal(Writer&& sections, std::uint64_t built = 0) const;
};

// The memory one read of `stored` bytes may take, inflated bytes and the
// objects built from them together: max(stored x 128, 128 MiB), saturating.
// A megabyte of input thus stays under 256 MiB at its peak, whatever it holds.
std::uint64_t expansion_limit(std::uint64_t stored);

// The memory one read may still take. Every zstd frame met while reading one
// input draws on the same allowance, frames nested inside the inflated bytes
// (the models of a model list) included, so nesting cannot multiply what a
// small input expands to; readers charge the objects they build to it before
// building them, so that a few bytes cannot stand for millions of objects.
class ReadBudget {
 public:
  explicit ReadBudget(std::uint64_t allowance) : allowance_(allowance), left_(allowance) {}
  // The allowance of reading `stored_size` bytes: their expansion limit.
  static ReadBudget for_input(std::uint64_t stored_size) { return ReadBudget(expansion_limit(stored_size)); }

  std::uint64_t allowance() const { return allowance_; }
  std::uint64_t left() const { return left_; }
  // Spends `n` bytes, or at most what is left.
  void spend(std::uint64_t n) { left_ -= n < left_ ? n : left_; }
  // Spends `n` bytes when that many are left; false (nothing spent) otherwise.
  bool take(std::uint64_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }

 private:
  std::uint64_t allowance_;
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
// kept; anything else is returned unchanged. Frames whose window passes
// 8 MiB (more than any compression level up to 19 uses) are refused, so the
// decoder's own buffer stays small.
Result<Unpacked> unpack(ByteView stored);
// The same within a read that began elsewhere: at most the smaller of the
// input's expansion limit and what `budget` has left comes out, and the
// output is charged to `budget`.
Result<Unpacked> unpack(ByteView stored, ReadBudget& budget);

// Checks magic, version, length and checksum of an unpacked frame and returns
// its body (section count, headers and payloads), a view into `frame`.
Result<ByteView> section_table(ByteView frame, const ContainerSpec& spec);

// XXH64 with seed 0.
std::uint64_t xxh64(ByteView bytes);

}  // namespace kelvara::model
