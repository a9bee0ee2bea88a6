// Writing UBJSON values: the shortest integer markers, f32 where a float is
// exactly an f32, and typed arrays where the chooser names an element type.
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/json_text.hpp"
#include "error/alloc.hpp"
#include "model/io/ubjson.hpp"
#include "model/io/utf8.hpp"

namespace kelvara::model::ubjson {
namespace {

// 2^63 and 2^64 are powers of two, so float and double both hold them exactly.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

void put_big_endian(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t bytes) {
  // Writes the low `bytes` bytes of v, most significant first, as k counts down to 0. For example,
  // v = 0x0102 with 2 bytes writes 0x01 0x02, and -1 cast to u64 with 1 byte writes 0xFF.
  for (std::size_t k = bytes; k-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void put_length(std::vector<std::uint8_t>& out, std::size_t n) {
  // Lengths always take the 8-byte 'L' form, whatever their size. The decoder's length() accepts
  // any integer marker.
  out.push_back('L');
  put_big_endian(out, n, 8);
}

// Whether the integer converts to F and back unchanged.
template <class F>
bool exact_in(std::int64_t v) {
  const F f = static_cast<F>(v);
  // The range is checked before the cast back, since converting an out-of-range float to an
  // integer is undefined. The int64 maximum rounds to 2^63, fails `< kTwo63` and is refused.
  // 16777217 becomes the float 16777216, compares unequal and is refused for F32.
  return f >= static_cast<F>(-kTwo63) && f < static_cast<F>(kTwo63) && static_cast<std::int64_t>(f) == v;
}
template <class F>
bool exact_in(std::uint64_t v) {
  const F f = static_cast<F>(v);
  // 2^64-1 rounds up to 2^64 in both float types, so the bound refuses it before the cast.
  return f < static_cast<F>(kTwo64) && static_cast<std::uint64_t>(f) == v;
}

// The integer of a JSON integer when it is within int64; nothing otherwise.
std::optional<std::int64_t> as_int64(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Unsigned values of 2^63 or more do not fit int64 and give nothing. Signed values are
    // returned as stored.
    if (u >= std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// A typed array's element as the message shows it; a non-finite float is
// shown as the null the JSON writer would make of it.
std::string element_text(const Value& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return "null";
  return config::compact_json(v);
}

}  // namespace

char marker(ElementType type) {
  // The three tables are indexed by ElementType in declaration order and must stay in step with
  // the enum. 'U' is the unsigned 8-bit marker and 'i' the signed one.
  constexpr char kMarkers[] = {'d', 'D', 'i', 'U', 'I', 'l', 'L'};
  return kMarkers[static_cast<std::size_t>(type)];
}

std::size_t size(ElementType type) {
  constexpr std::size_t kSizes[] = {4, 8, 1, 1, 2, 4, 8};
  return kSizes[static_cast<std::size_t>(type)];
}

std::string_view name(ElementType type) {
  constexpr std::string_view kNames[] = {"F32", "F64", "I8", "U8", "I16", "I32", "I64"};
  return kNames[static_cast<std::size_t>(type)];
}

bool push(ElementType type, const Value& number, std::vector<std::uint8_t>& out) {
  if (type == ElementType::F32 || type == ElementType::F64) {
    const bool f32 = type == ElementType::F32;
    double x = 0;
    if (number.is_number_float()) {
      x = number.get<double>();
      // F32 takes a float only if it survives the round trip through float: 0.5 passes, 0.1 does
      // not.
      if (!std::isfinite(x) || (f32 && static_cast<double>(static_cast<float>(x)) != x)) return false;
    } else if (number.is_number_unsigned()) {
      const auto u = number.get<std::uint64_t>();
      if (f32 ? !exact_in<float>(u) : !exact_in<double>(u)) return false;
      x = static_cast<double>(u);
    } else if (number.is_number_integer()) {
      const auto i = number.get<std::int64_t>();
      if (f32 ? !exact_in<float>(i) : !exact_in<double>(i)) return false;
      x = static_cast<double>(i);
    } else {
      return false;
    }
    if (f32) {
      put_big_endian(out, std::bit_cast<std::uint32_t>(static_cast<float>(x)), 4);
    } else {
      put_big_endian(out, std::bit_cast<std::uint64_t>(x), 8);
    }
    return true;
  }
  // is_number_integer covers both signed and unsigned values, so a whole float such as 3.0 is
  // still refused.
  if (!number.is_number_integer()) return false;  // also false for floats
  const auto v = as_int64(number);
  if (!v) return false;
  // I64 keeps the full int64 range through the default branch.
  std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  switch (type) {
    case ElementType::I8: lo = -128, hi = 127; break;
    case ElementType::U8: lo = 0, hi = 255; break;
    case ElementType::I16: lo = -32768, hi = 32767; break;
    case ElementType::I32:
      lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
      break;
    default: break;
  }
  if (*v < lo || *v > hi) return false;
  // The two's-complement bits are cut to the element width: -2 as I16 writes 0xFF 0xFE, and 200 as
  // U8 writes 0xC8.
  put_big_endian(out, static_cast<std::uint64_t>(*v), size(type));
  return true;
}

Status Encoder::typed_array(std::string_view key, const Value& array, ElementType type) {
  // The header is '[', '$', the element marker, '#' and the count. Elements then follow with no
  // markers. On a failing element, the bytes already appended stay in the output.
  out_.push_back('[');
  out_.push_back('$');
  out_.push_back(static_cast<std::uint8_t>(marker(type)));
  out_.push_back('#');
  put_length(out_, array.size());
  out_.reserve(out_.size() + array.size() * size(type));
  std::size_t index = 0;
  for (const Value& element : array) {
    if (!push(type, element, out_)) {
      return fail(error::model_format(fmt::format("UBJSON: `{}[{}]` = {} does not fit a {} typed array", key, index,
                                                  element_text(element), name(type))));
    }
    ++index;
  }
  return {};
}

Status Encoder::value(const Value& value) try {
  using T = Value::value_t;
  switch (value.type()) {
    case T::null: out_.push_back('Z'); return {};
    case T::boolean: out_.push_back(value.get<bool>() ? 'T' : 'F'); return {};
    case T::number_float: {
      const double x = value.get<double>();
      // Like the JSON writer, a non-finite float becomes null: no reader
      // would take it back.
      if (!std::isfinite(x)) {
        out_.push_back('Z');
      } else if (static_cast<double>(static_cast<float>(x)) == x) {
        out_.push_back('d');
        put_big_endian(out_, std::bit_cast<std::uint32_t>(static_cast<float>(x)), 4);
      } else {
        out_.push_back('D');
        put_big_endian(out_, std::bit_cast<std::uint64_t>(x), 8);
      }
      return {};
    }
    case T::number_integer:
    case T::number_unsigned: {
      // Only unsigned values can exceed int64, so the message reads the value back as unsigned.
      const auto v = as_int64(value);
      if (!v) {
        return fail(
            error::model_format(fmt::format("UBJSON: integer {} exceeds the int64 range", value.get<std::uint64_t>())));
      }
      const auto u = static_cast<std::uint64_t>(*v);
      // Picks the smallest signed marker. 100 takes 'i'; 200 takes 'I' as 0x00 0xC8, since 'U' is
      // not used here; -40000 takes 'l'.
      if (*v >= -128 && *v <= 127) {
        out_.push_back('i');
        put_big_endian(out_, u, 1);
      } else if (*v >= -32768 && *v <= 32767) {
        out_.push_back('I');
        put_big_endian(out_, u, 2);
      } else if (*v >= std::numeric_limits<std::int32_t>::min() && *v <= std::numeric_limits<std::int32_t>::max()) {
        out_.push_back('l');
        put_big_endian(out_, u, 4);
      } else {
        out_.push_back('L');
        put_big_endian(out_, u, 8);
      }
      return {};
    }
    case T::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Written text must read back; the reader refuses text that is not UTF-8.
      if (auto fault = utf8_fault(text)) return fail(error::model_format("UBJSON: string is not UTF-8: " + *fault));
      out_.push_back('S');
      put_length(out_, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      return {};
    }
    case T::array:
      // Arrays without a chosen type are written counted and untyped, so each element carries its
      // own marker.
      out_.push_back('[');
      out_.push_back('#');
      put_length(out_, value.size());
      for (const Value& element : value) KV_CHECK(this->value(element));
      return {};
    case T::object:
      // Objects are written uncounted and closed by '}'. Each key is length-prefixed with no 'S',
      // like the keys the decoder reads.
      out_.push_back('{');
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const Value& member = it.value();
        if (auto fault = utf8_fault(key)) return fail(error::model_format("UBJSON: string is not UTF-8: " + *fault));
        put_length(out_, key.size());
        out_.insert(out_.end(), key.begin(), key.end());
        // The chooser is asked only for array members. It receives the enclosing object, so it can
        // look at sibling members.
        const auto type = member.is_array() && chooser_ ? chooser_(key, value) : std::nullopt;
        if (type) {
          KV_CHECK(typed_array(key, member, *type));
        } else {
          KV_CHECK(this->value(member));
        }
      }
      out_.push_back('}');
      return {};
    default: return fail(error::model_format("UBJSON: binary values have no JSON representation"));
  }
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::model::ubjson
