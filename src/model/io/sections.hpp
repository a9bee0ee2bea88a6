// The named-section table inside a container frame: `Writer` builds it,
// `Sections` parses it and hands out typed payloads with one set of length
// rules and messages for every binary format.
#pragma once

#include <cstdint>
#include <cstring>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/alloc.hpp"
#include "error/error.hpp"
#include "model/io/le_bytes.hpp"

namespace kelvara::model {

using ByteView = std::span<const std::uint8_t>;

// Whether a format's reader knows a section name; unknown sections are
// skipped when optional and refused when required.
using KnownName = bool (*)(std::string_view);

// The model-format error with `message`.
KelvaraError format_error(std::string_view message);
// "unknown `{section}` value `{text}`".
KelvaraError unknown_value(std::string_view section, std::string_view text);

// Decodes a payload of whole little-endian T values (its length a multiple of
// sizeof(T)) with one allocation.
template <LeScalar T>
std::vector<T> decode_le_array(ByteView payload) {
  std::vector<T> out(payload.size() / sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), payload.data(), out.size() * sizeof(T));
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = get_le<T>(payload.data() + i * sizeof(T));
  }
  return out;
}

// Whole little-endian T values read in place, so that a reader decodes each
// value once, straight into the object that keeps it.
template <LeScalar T>
class LeValues {
 public:
  LeValues() = default;
  explicit LeValues(ByteView bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size() / sizeof(T); }
  T operator[](std::size_t i) const { return get_le<T>(bytes_.data() + i * sizeof(T)); }

 private:
  ByteView bytes_;
};

class Sections {
 public:
  // Parses a frame body: a u32 section count, the headers (name length, name,
  // flags, u64 payload length) and the payloads in header order. Only known
  // sections are kept; names and payloads are views into `body`, which must
  // outlive the result.
  static Result<Sections> parse(ByteView body, KnownName known);

  bool has(std::string_view name) const { return map_.contains(name); }

  Result<ByteView> bytes(std::string_view name) const;
  // The payload when it holds exactly count x width bytes; a product that
  // overflows never matches.
  Result<ByteView> bytes_exact(std::string_view name, std::uint64_t count, std::uint64_t width = 1) const;
  Result<std::string> str(std::string_view name) const;
  Result<std::uint64_t> u64(std::string_view name) const;
  Result<std::size_t> usize(std::string_view name) const;
  Result<double> f64(std::string_view name) const;

  // The payload when it is a whole number of `width`-byte values.
  Result<ByteView> whole_values(std::string_view name, std::size_t width) const;
  // The payload's length; 0 when the section is absent.
  std::size_t length(std::string_view name) const;
  // The payload lengths of every known section, summed.
  std::uint64_t known_bytes() const;

  template <LeScalar T>
  Result<LeValues<T>> values(std::string_view name) const {
    return LeValues<T>(KV_TRY(whole_values(name, sizeof(T))));
  }
  template <LeScalar T>
  Result<LeValues<T>> values_exact(std::string_view name, std::uint64_t count) const {
    return LeValues<T>(KV_TRY(bytes_exact(name, count, sizeof(T))));
  }

  template <LeScalar T>
  Result<std::vector<T>> array(std::string_view name) const try {
    return decode_le_array<T>(KV_TRY(whole_values(name, sizeof(T))));
  } catch (...) {
    return error::out_of_memory_or_rethrow();
  }

  template <LeScalar T>
  Result<std::vector<T>> array_exact(std::string_view name, std::uint64_t count) const try {
    const ByteView payload = KV_TRY(bytes_exact(name, count, sizeof(T)));
    return decode_le_array<T>(payload);
  } catch (...) {
    return error::out_of_memory_or_rethrow();
  }

  // The body's bytes after the last payload; each format decides what a
  // non-empty rest means.
  ByteView rest() const { return rest_; }

 private:
  Result<ByteView> single_value(std::string_view name) const;

  std::unordered_map<std::string_view, ByteView> map_;
  ByteView rest_;
};

// One section as written: its name (at most 255 bytes), whether a reader must
// know it, and its payload.
struct Section {
  std::string name;
  bool required = true;
  std::vector<std::uint8_t> payload;
};

class Writer {
 public:
  // Appends a section; headers and payloads follow the order of appending.
  void push(std::string_view name, bool required, std::vector<std::uint8_t> payload);

  // Appends a required section holding `values` as little-endian bytes back
  // to back.
  template <std::ranges::input_range R>
    requires LeScalar<std::ranges::range_value_t<R>>
  void array(std::string_view name, R&& values) {
    using T = std::ranges::range_value_t<R>;
    std::vector<std::uint8_t> payload;
    if constexpr (std::ranges::sized_range<R>) payload.reserve(std::ranges::size(values) * sizeof(T));
    for (auto&& v : values) put_le<T>(payload, static_cast<T>(v));
    push(name, true, std::move(payload));
  }

  const std::vector<Section>& sections() const { return sections_; }
  std::vector<Section> take() && { return std::move(sections_); }

 private:
  std::vector<Section> sections_;
};

}  // namespace kelvara::model
