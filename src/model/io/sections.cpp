/*
 * Parses the body of a section frame into named payload views, reads typed values from those
 * views, and collects sections for writing. The body is a u32 count, then that many headers (a
 * one-byte name length, the name, a flag byte and a u64 payload length), then the payloads back to
 * back in header order, then any remaining bytes. `parse` stores views into `body`, so `body` must
 * outlive the returned `Sections`. Sections that `known` rejects are dropped, unless flag bit 0
 * marks them as required. The accessors look a section up by name and check its length before they
 * return bytes.
 */
#include "model/io/sections.hpp"

#include <fmt/format.h>

#include <limits>

#include "error/alloc.hpp"
#include "error/invariant.hpp"
#include "model/io/utf8.hpp"

namespace kelvara::model {
namespace {

KelvaraError truncated() { return error::model_format("truncated data"); }

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

struct Header {
  std::string_view name;
  std::uint8_t flags;
  std::uint64_t length;
};

}  // namespace

KelvaraError format_error(std::string_view message) { return error::model_format(message); }

KelvaraError unknown_value(std::string_view section, std::string_view text) {
  return error::model_format(fmt::format("unknown `{}` value `{}`", section, text));
}

Result<Sections> Sections::parse(ByteView body, KnownName known) try {
  // Fewer than 4 bytes cannot hold the section count.
  if (body.size() < 4) return fail(truncated());
  const std::uint32_t n = get_le<std::uint32_t>(body.data());
  std::size_t pos = 4;

  // Every header takes at least 10 bytes, so the body bounds the count that
  // can be honoured before any header is read.
  std::vector<Header> headers;
  // The smallest header is 10 bytes: one length byte, an empty name, the flag byte and 8 length
  // bytes. With a 100-byte body, a claimed count of 2^32-1 therefore reserves at most (100-4)/10 =
  // 9 headers.
  headers.reserve(std::min<std::size_t>(n, (body.size() - pos) / 10));
  for (std::uint32_t i = 0; i < n; ++i) {
    if (pos >= body.size()) return fail(truncated());
    const std::size_t len = body[pos++];
    // The length is compared with the bytes that remain, never added to `pos`, so a bad length
    // cannot make an index wrap.
    if (len > body.size() - pos) return fail(truncated());
    const ByteView name = body.subspan(pos, len);
    if (!is_utf8(name)) return fail(error::model_format("section name is not UTF-8"));
    pos += len;
    if (body.size() - pos < 9) return fail(truncated());
    const std::uint8_t flags = body[pos];
    const std::uint64_t length = get_le<std::uint64_t>(body.data() + pos + 1);
    pos += 9;
    headers.push_back(Header{as_text(name), flags, length});
  }

  Sections out;
  out.map_.reserve(headers.size());
  for (const Header& h : headers) {
    // Payloads follow the header block in header order. Comparing with the remaining bytes keeps a
    // huge u64 length from overflowing `pos`.
    if (h.length > body.size() - pos) return fail(truncated());
    const ByteView payload = body.subspan(pos, static_cast<std::size_t>(h.length));
    // A known name is kept, and a second copy of it is refused. An unknown name with flag bit 0
    // clear is skipped, but its bytes are still stepped over.
    if (known(h.name)) {
      if (!out.map_.emplace(h.name, payload).second) {
        return fail(error::model_format(fmt::format("section `{}` appears twice", h.name)));
      }
    } else if ((h.flags & 1) != 0) {
      return fail(
          error::model_format(fmt::format("the data needs section `{}`, which this version cannot read", h.name)));
    }
    pos += static_cast<std::size_t>(h.length);
  }
  // Whatever follows the last payload is kept as `rest_` rather than refused.
  out.rest_ = body.subspan(pos);
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<ByteView> Sections::bytes(std::string_view name) const {
  const auto it = map_.find(name);
  if (it == map_.end()) return fail(error::model_format(fmt::format("missing section `{}`", name)));
  return it->second;
}

Result<ByteView> Sections::bytes_exact(std::string_view name, std::uint64_t count, std::uint64_t width) const {
  const ByteView payload = KV_TRY(bytes(name));
  std::uint64_t expected = 0;
  // The product is checked for overflow before it is compared. For example, a count of 3 at width
  // 4 needs exactly 12 bytes.
  if (__builtin_mul_overflow(count, width, &expected) || payload.size() != expected) {
    return fail(error::model_format(fmt::format("section `{}` has the wrong length", name)));
  }
  return payload;
}

Result<std::string> Sections::str(std::string_view name) const try {
  const ByteView payload = KV_TRY(bytes(name));
  if (!is_utf8(payload)) return fail(error::model_format(fmt::format("section `{}` is not UTF-8", name)));
  return std::string(as_text(payload));
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<ByteView> Sections::single_value(std::string_view name) const {
  const ByteView payload = KV_TRY(bytes(name));
  // Each scalar section holds exactly one 8-byte little-endian value, whether it is read as u64,
  // size or f64.
  if (payload.size() != 8) return fail(error::model_format(fmt::format("section `{}` is not one value", name)));
  return payload;
}

Result<std::uint64_t> Sections::u64(std::string_view name) const {
  return get_le<std::uint64_t>(KV_TRY(single_value(name)).data());
}

Result<std::size_t> Sections::usize(std::string_view name) const {
  // The conversion from u64 to size_t must not truncate, so this only builds where the two types
  // have the same width.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "counts are read as 64-bit values");
  return static_cast<std::size_t>(get_le<std::uint64_t>(KV_TRY(single_value(name)).data()));
}

Result<double> Sections::f64(std::string_view name) const { return get_le<double>(KV_TRY(single_value(name)).data()); }

Result<ByteView> Sections::whole_values(std::string_view name, std::size_t width) const {
  const ByteView payload = KV_TRY(bytes(name));
  // For example, a 10-byte payload read at width 4 is refused.
  if (payload.size() % width != 0) {
    return fail(error::model_format(fmt::format("section `{}` is not a whole number of values", name)));
  }
  return payload;
}

// A missing section reports 0, the same as an empty section that is present.
std::size_t Sections::length(std::string_view name) const {
  const auto it = map_.find(name);
  return it == map_.end() ? 0 : it->second.size();
}

// Only known sections were stored, so skipped unknown payloads are not counted in this total.
std::uint64_t Sections::known_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [name, payload] : map_) total += payload.size();
  return total;
}

void Writer::push(std::string_view name, bool required, std::vector<std::uint8_t> payload) {
  // The frame stores a name's length in one byte and the count in 32 bits;
  // section names are fixed texts, so only a coding error can break this.
  if (name.size() > std::numeric_limits<std::uint8_t>::max()) {
    error::broken_invariant("section name longer than 255 bytes");
  }
  // The frame writes the section count as a u32, so the count must stay within that range.
  if (sections_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    error::broken_invariant("too many sections for one frame");
  }
  sections_.push_back(Section{std::string(name), required, std::move(payload)});
}

}  // namespace kelvara::model
