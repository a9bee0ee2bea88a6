// Reading UBJSON values. Each fault is reported with the byte position at
// which it was found.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "error/alloc.hpp"
#include "error/number.hpp"
#include "error/quote.hpp"
#include "model/io/decimal.hpp"
#include "model/io/ubjson.hpp"
#include "model/io/utf8.hpp"

namespace kelvara::model::ubjson {
namespace {

// Folds the bytes into a u64, most significant first. Callers pass at most 8 bytes, so nothing is
// shifted out. For example, 0x01 0x02 gives 0x0102 = 258. The call sites narrow the result to a
// signed type, which reads the low bits as two's complement.
std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// Bytes per element of a typed container; 0 for markers that cannot type one.
std::size_t typed_element_size(std::uint8_t marker) {
  // 'C' (a char) and 'U' are one byte like 'i'. 'd' is a 4-byte float and 'D' an 8-byte one. Every
  // other marker, such as 'S', 'H', '[' or '{', gives 0. container() refuses a 0 before it divides
  // by the size.
  switch (marker) {
    case 'C':
    case 'U':
    case 'i': return 1;
    case 'I': return 2;
    case 'l':
    case 'd': return 4;
    case 'L':
    case 'D': return 8;
    default: return 0;
  }
}

// A JSON number in its strict grammar (no blanks, no leading '+', no leading
// zeros, digits on both sides of a point); integers that fit 64 bits keep
// their integer kind, everything else is read as the nearest float.
std::optional<Value> json_number(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  // The cursor `i` is shared: each call consumes a run of digits and returns how many it took. Any
  // character left unscanned at the end fails the `i != n` check.
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  const bool negative = i < n && text[i] == '-';
  if (negative) ++i;
  const std::size_t int_start = i;
  const std::size_t int_digits = digits();
  // Refuses an empty integer part ("-", ".5") and leading zeros ("012"). A lone "0" or "-0" is
  // accepted.
  if (int_digits == 0 || (int_digits > 1 && text[int_start] == '0')) return std::nullopt;
  bool integral = true;
  if (i < n && text[i] == '.') {
    ++i;
    if (digits() == 0) return std::nullopt;
    integral = false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
    integral = false;
  }
  if (i != n) return std::nullopt;
  if (integral) {
    // `body` leaves out the sign, so from_chars reads only the magnitude. A magnitude above 2^64-1
    // makes from_chars fail, and the text falls through to the float path. For example,
    // "18446744073709551616" becomes the double 1.8446744073709552e19.
    const std::string_view body = text.substr(int_start);
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (ec == std::errc{}) {
      // "-0" becomes the unsigned integer 0, not a signed or float zero.
      if (!negative || magnitude == 0) return Value(magnitude);
      // Magnitudes up to 2^63 fit as negatives. The unsigned subtraction wraps to the
      // two's-complement pattern, so "-9223372036854775808" gives the int64 minimum.
      // "-9223372036854775809" goes on to the float path.
      if (magnitude <= std::uint64_t{1} << 63) return Value(static_cast<std::int64_t>(0 - magnitude));
    }
  }
  // Any non-finite result is refused, since the value tree has no JSON form for it.
  const double value = nearest_double(text);
  if (!std::isfinite(value)) return std::nullopt;
  return Value(value);
}

std::string hex_marker(std::uint8_t marker) { return fmt::format("0x{:02x}", marker); }

}  // namespace

// `pos_` is where the decoder stands when the fault is reported. For faults found after reading an
// item, that is just past the offending bytes.
KelvaraError Decoder::error(std::string_view message) const {
  return error::model_format(fmt::format("UBJSON at byte {}: {}", pos_, message));
}

std::optional<std::uint8_t> Decoder::peek() const {
  if (pos_ >= input_.size()) return std::nullopt;
  return input_[pos_];
}

Result<std::uint8_t> Decoder::byte() {
  if (pos_ >= input_.size()) return fail(error("unexpected end of input"));
  return input_[pos_++];
}

// 'N' is the no-op marker. It is skipped only where a marker is expected, never inside a typed
// container's unmarked elements.
void Decoder::skip_noops() {
  while (pos_ < input_.size() && input_[pos_] == 'N') ++pos_;
}

Result<std::span<const std::uint8_t>> Decoder::take(std::size_t n) {
  // Comparing against remaining() instead of computing pos_ + n cannot overflow, and it keeps
  // subspan in range.
  if (n > remaining()) return fail(error(fmt::format("needs {} bytes, only {} remain", n, remaining())));
  const auto out = input_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::optional<std::int64_t>> Decoder::integer(std::uint8_t marker) {
  switch (marker) {
    case 'U': return std::optional<std::int64_t>(KV_TRY(byte()));
    // 'i' is signed and 'U' unsigned: the byte 0xFF gives -1 here and 255 through 'U'.
    case 'i': return std::optional<std::int64_t>(static_cast<std::int8_t>(KV_TRY(take(1))[0]));
    case 'I': return std::optional<std::int64_t>(static_cast<std::int16_t>(big_endian(KV_TRY(take(2)))));
    case 'l': return std::optional<std::int64_t>(static_cast<std::int32_t>(big_endian(KV_TRY(take(4)))));
    case 'L': return std::optional<std::int64_t>(static_cast<std::int64_t>(big_endian(KV_TRY(take(8)))));
    // A non-integer marker is not an error here. length() turns it into one, and value_of reaches
    // this only with integer markers.
    default: return std::optional<std::int64_t>();
  }
}

Result<std::uint64_t> Decoder::length() {
  const std::uint8_t marker = KV_TRY(byte());
  const auto value = KV_TRY(integer(marker));
  if (!value) return fail(error("length must be an integer, found marker " + hex_marker(marker)));
  // For example, 'i' followed by 0xFF declares -1 and is refused here.
  if (*value < 0) return fail(error(fmt::format("negative length {}", *value)));
  return static_cast<std::uint64_t>(*value);
}

Result<std::string> Decoder::string() try {
  const std::uint64_t n = KV_TRY(length());
  // take() checks the declared length against the bytes left before the string is built, so an
  // oversized length fails without allocating.
  const auto bytes = KV_TRY(take(n));
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto fault = utf8_fault(text)) return fail(error("string is not UTF-8: " + *fault));
  return text;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<double> Decoder::float_(std::uint8_t marker) {
  double value = 0;
  if (marker == 'd') {
    // The f32 bits are widened to double, which is exact.
    value = std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(KV_TRY(take(4)))));
  } else {
    value = std::bit_cast<double>(big_endian(KV_TRY(take(8))));
  }
  // NaN and both infinities are refused.
  if (!std::isfinite(value)) {
    return fail(error(fmt::format("non-finite number {} has no JSON representation", error::format_number(value))));
  }
  return value;
}

Result<Value> Decoder::value_of(std::uint8_t marker, std::size_t depth) try {
  switch (marker) {
    case 'Z': return Value(nullptr);
    case 'T': return Value(true);
    case 'F': return Value(false);
    // 'C' carries one raw byte and is kept as its unsigned value, 0 to 255.
    case 'C': return Value(static_cast<std::uint64_t>(KV_TRY(byte())));
    case 'i':
    case 'U':
    case 'I':
    case 'l':
    case 'L': {
      // Dereferencing is sound because integer() returns a value for every marker in this case.
      // Non-negative values become unsigned numbers and negative ones signed numbers, the same
      // kinds json_number gives for text.
      const std::int64_t v = *KV_TRY(integer(marker));
      if (v >= 0) return Value(static_cast<std::uint64_t>(v));
      return Value(v);
    }
    case 'd':
    case 'D': return Value(KV_TRY(float_(marker)));
    case 'S': return Value(KV_TRY(string()));
    case 'H': {
      const std::string text = KV_TRY(string());
      // 'H' holds the number as strict JSON number text: "42" becomes an unsigned integer and
      // "1.5" a float.
      if (auto number = json_number(text)) return std::move(*number);
      return fail(error("invalid high-precision number " + error::quoted(text)));
    }
    case '[': return container(depth, false);
    case '{': return container(depth, true);
    default: return fail(error("unknown marker " + hex_marker(marker)));
  }
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

Result<Value> Decoder::container(std::size_t depth, bool object) try {
  if (depth >= kMaxDepth) return fail(error(fmt::format("containers nest deeper than {}", kMaxDepth)));
  std::optional<std::uint8_t> type;
  std::size_t element_size = 1;
  // peek() returns nothing at the end of input, and an empty optional never equals '$', so that
  // case falls through as untyped.
  if (peek() == '$') {
    ++pos_;
    const std::uint8_t m = KV_TRY(byte());
    element_size = typed_element_size(m);
    if (element_size == 0) return fail(error("unsupported typed-container element marker " + hex_marker(m)));
    type = m;
    // Checked separately so that running out of input gets its own message, not the missing-`#`
    // one.
    if (!peek()) return fail(error("unexpected end of input"));
    if (peek() != '#') return fail(error("typed container without a `#` count"));
  }
  std::optional<std::uint64_t> count;
  // A count may appear without a type, giving an untyped counted container.
  if (peek() == '#') {
    ++pos_;
    const std::uint64_t n = KV_TRY(length());
    // Every element takes at least its element size (an untyped one at least
    // its marker), so a larger count cannot be genuine; refusing it here also
    // bounds the reservation below by the input's length.
    if (n > remaining() / element_size) {
      return fail(error(fmt::format("count {} exceeds the {} remaining bytes", n, remaining())));
    }
    count = n;
  }
  // The marker of the next element or member value.
  auto next_marker = [&]() -> Result<std::uint8_t> {
    // Typed elements carry no marker of their own, so the fixed type is returned without consuming
    // anything.
    if (type) return *type;
    skip_noops();
    return byte();
  };

  if (!object) {
    Value out = Value::array();
    auto& elements = out.get_ref<Value::array_t&>();
    if (count) {
      // Released again however this array ends.
      struct Reservation {
        std::size_t& total;
        std::size_t n;
        ~Reservation() { total -= n; }
      } reservation{reserved_, std::min<std::uint64_t>(*count, input_.size() - reserved_)};
      reserved_ += reservation.n;
      elements.reserve(reservation.n);
      // The loop runs the full count even when the reservation was clipped; later push_backs grow
      // the vector as usual.
      for (std::uint64_t k = 0; k < *count; ++k) {
        const std::uint8_t m = KV_TRY(next_marker());
        elements.push_back(KV_TRY(value_of(m, depth + 1)));
      }
    } else {
      while (true) {
        skip_noops();
        const std::uint8_t m = KV_TRY(byte());
        // ']' ends an uncounted array. At the end of input, byte() fails instead.
        if (m == ']') break;
        elements.push_back(KV_TRY(value_of(m, depth + 1)));
      }
    }
    return out;
  }

  Value out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  auto member = [&]() -> Status {
    // Keys are length-prefixed text with no 'S' marker before them.
    std::string key = KV_TRY(string());
    const std::uint8_t m = KV_TRY(next_marker());
    Value value = KV_TRY(value_of(m, depth + 1));
    // A repeated key keeps its first value.
    members.emplace(std::move(key), std::move(value));
    return {};
  };
  if (count) {
    for (std::uint64_t k = 0; k < *count; ++k) {
      // No-ops are skipped before each key, counted object or not. In a typed object, next_marker
      // still supplies the value's type.
      skip_noops();
      KV_CHECK(member());
    }
  } else {
    while (true) {
      skip_noops();
      // The '}' is only peeked, so that a key is not consumed by mistake. At the end of input,
      // member() fails in length().
      if (peek() == '}') {
        ++pos_;
        break;
      }
      KV_CHECK(member());
    }
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::model::ubjson
