/*
 * Implements the Reader's typed reads over a token list built beforehand: taken_ counts the tokens
 * consumed, take moves past the next one, and each read consumes the tokens of one whole value or
 * fails. Every failure goes through error, which places the message at the end of the last token
 * taken, and is worded by words_: Decoder gives "invalid type: ..., expected ..." and Caller gives
 * "must be ..., got ...". A Fault token from tokenizing surfaces only when the reader reaches it.
 * Choices and externally tagged variants take either a bare name string or an object of one name.
 */
#include "model/io/json/reader.hpp"

#include <fmt/format.h>

#include <limits>

#include "error/quote.hpp"
#include "model/io/decimal.hpp"
#include "objective/enum_names.hpp"

namespace kelvara::model::json {
namespace {

// Negative tokens hold the bits of a signed 64-bit value in their unsigned slot; this reads them
// back, so all ones gives -1.
std::int64_t as_signed(std::uint64_t bits) { return static_cast<std::int64_t>(bits); }

constexpr std::string_view kBelow32 = "a non-negative integer below 2^32";
constexpr std::string_view kInt32 = "an integer in [-2^31, 2^31)";

}  // namespace

KelvaraError Reader::error(std::string message) const { return tokens_.error_at(position(), std::move(message)); }

Result<TokenKind> Reader::peek() const {
  if (taken_ >= tokens_.size()) return fail(error("EOF while parsing a value"));
  const TokenKind kind = tokens_.kind(taken_);
  if (kind == TokenKind::Fault) {
    // A tokenizing fault is reported at its own end position with its own message, not at the
    // reader's position.
    return fail(tokens_.error_at(tokens_.end(taken_), std::string(tokens_.text(taken_))));
  }
  return kind;
}

Result<TokenKind> Reader::take() {
  const TokenKind kind = KV_TRY(peek());
  ++taken_;
  return kind;
}

std::string Reader::found() const {
  // Describes the last token taken, so at least one token must have been taken.
  const std::size_t i = taken_ - 1;
  if (words_ == Words::Caller) {
    switch (tokens_.kind(i)) {
      case TokenKind::BeginObject: return "an object";
      case TokenKind::BeginArray: return "a list";
      case TokenKind::String: return error::quoted(tokens_.text(i));
      case TokenKind::True: return "true";
      case TokenKind::False: return "false";
      case TokenKind::Null: return "null";
      case TokenKind::Unsigned: return fmt::format("{}", tokens_.value(i));
      case TokenKind::Negative: return fmt::format("{}", as_signed(tokens_.value(i)));
      case TokenKind::Float: return std::string(tokens_.text(i));
      default: return "something else";
    }
  }
  switch (tokens_.kind(i)) {
    case TokenKind::BeginObject: return "map";
    case TokenKind::BeginArray: return "sequence";
    case TokenKind::String: return "string " + error::quoted(tokens_.text(i));
    case TokenKind::True: return "boolean `true`";
    case TokenKind::False: return "boolean `false`";
    case TokenKind::Null: return "null";
    case TokenKind::Unsigned: return fmt::format("integer `{}`", tokens_.value(i));
    case TokenKind::Negative: return fmt::format("integer `{}`", as_signed(tokens_.value(i)));
    case TokenKind::Float:
      // A float is shown after parsing it to its nearest double and formatting that again, not as
      // its raw text.
      return fmt::format("floating point `{}`", objective::float_text(nearest_double(tokens_.text(i))));
    default: return "unexpected token";  // the closing tokens and keys are never values
  }
}

KelvaraError Reader::invalid_type(std::string_view expected) const {
  if (words_ == Words::Caller) return error(fmt::format("must be {}, got {}", expected, found()));
  return error(fmt::format("invalid type: {}, expected {}", found(), expected));
}

KelvaraError Reader::invalid_value(std::string_view expected) const {
  if (words_ == Words::Caller) return error(fmt::format("must be {}, got {}", expected, found()));
  return error(fmt::format("invalid value: {}, expected {}", found(), expected));
}

KelvaraError Reader::unknown_name(std::string_view text, std::span<const std::string_view> names) const {
  return error(fmt::format("{} `{}`, expected {}", said("unknown variant", "unknown name"), text,
                           objective::expected_names(names)));
}

// A float at its own width: integers converted (a "-0" keeps its sign),
// other numbers rounded once from their text.
template <class T>
Result<T> Reader::real(std::string_view expected, T (*from_text)(std::string_view)) {
  switch (KV_TRY(take())) {
    case TokenKind::Unsigned: return static_cast<T>(tokens_.value(taken_ - 1));
    case TokenKind::Negative: {
      const std::int64_t v = as_signed(tokens_.value(taken_ - 1));
      // A Negative token of value zero comes from "-0", which becomes -0.0 instead of +0.0.
      return v == 0 ? -T{0} : static_cast<T>(v);
    }
    // Float text is converted once at the target width, so an f32 is not first rounded to a
    // double.
    case TokenKind::Float: return from_text(last_text());
    default: return fail(invalid_type(expected));
  }
}

Result<double> Reader::f64() { return real<double>("a number", nearest_double); }
Result<float> Reader::f32() { return real<float>("a number", nearest_float); }

Result<std::uint64_t> Reader::u64(std::string_view expected) {
  switch (KV_TRY(take())) {
    case TokenKind::Unsigned: return tokens_.value(taken_ - 1);
    // A negative integer has the right type but a wrong value: "invalid value: integer `-3`,
    // expected a non-negative integer".
    case TokenKind::Negative: return fail(invalid_value(expected));
    default: return fail(invalid_type(expected));
  }
}

Result<std::uint32_t> Reader::u32() {
  const std::uint64_t v = KV_TRY(u64(kBelow32));
  // Example: 4294967296 passes u64 but fails here with an invalid-value error that quotes
  // kBelow32.
  if (v > std::numeric_limits<std::uint32_t>::max()) return fail(invalid_value(kBelow32));
  return static_cast<std::uint32_t>(v);
}

Result<std::int32_t> Reader::i32() {
  const TokenKind kind = KV_TRY(take());
  if (kind != TokenKind::Unsigned && kind != TokenKind::Negative) return fail(invalid_type(kInt32));
  const std::uint64_t bits = tokens_.value(taken_ - 1);
  // Example: 2147483648 as Unsigned does not fit; -2147483648 as Negative does, and is cast from
  // its bits.
  const bool fits = kind == TokenKind::Unsigned ? bits <= std::numeric_limits<std::int32_t>::max()
                                                : as_signed(bits) >= std::numeric_limits<std::int32_t>::min();
  if (!fits) return fail(invalid_value(kInt32));
  return static_cast<std::int32_t>(as_signed(bits));
}

Result<bool> Reader::boolean() {
  switch (KV_TRY(take())) {
    case TokenKind::True: return true;
    case TokenKind::False: return false;
    default: return fail(invalid_type("a boolean"));
  }
}

Result<std::string> Reader::string() {
  if (KV_TRY(take()) != TokenKind::String) return fail(invalid_type("a string"));
  return std::string(last_text());
}

namespace {

constexpr std::string_view kOneKey = "invalid value: map, expected map with a single key";
constexpr std::string_view kOneKeyCaller = "an object here holds exactly one name";
constexpr std::string_view kNameOrMap = "string or map";
constexpr std::string_view kNameOrMapCaller = "a name in quotes or an object of one name";

}  // namespace

Result<std::size_t> Reader::choice(std::span<const std::string_view> names) {
  const auto named = [&](std::string_view text) -> Result<std::size_t> {
    if (auto i = objective::find_name(names, text)) return *i;
    return fail(unknown_name(text, names));
  };
  const TokenKind kind = KV_TRY(take());
  if (kind == TokenKind::String) return named(last_text());
  // Besides a name string, only the object form {"name": null} is accepted.
  if (kind != TokenKind::BeginObject) return fail(invalid_type(said(kNameOrMap, kNameOrMapCaller)));
  const auto one_key = [this] { return error(said(kOneKey, kOneKeyCaller)); };
  // An empty object reaches EndObject here instead of a Key and is refused as not holding one
  // name.
  if (KV_TRY(take()) != TokenKind::Key) return fail(one_key());
  const std::size_t index = KV_TRY(named(last_text()));
  if (KV_TRY(take()) != TokenKind::Null) return fail(invalid_type(said("unit", "null")));
  // A second key after the null is refused the same way.
  if (KV_TRY(take()) != TokenKind::EndObject) return fail(one_key());
  return index;
}

Result<std::size_t> Reader::named_variant(std::span<const std::string_view> names) {
  if (auto i = objective::find_name(names, last_text())) return *i;
  return fail(unknown_name(last_text(), names));
}

Result<Reader::VariantTag> Reader::variant_tag(std::span<const std::string_view> names, std::uint64_t with_data) {
  const TokenKind kind = KV_TRY(take());
  if (kind == TokenKind::String) {
    const std::size_t index = KV_TRY(named_variant(names));
    // Bit index of with_data marks a variant that takes data; such a variant given as a bare
    // string is refused.
    if ((with_data >> index) & 1) {
      return fail(error(words_ == Words::Caller
                            ? fmt::format("`{0}` takes settings: write {{\"{0}\": {{...}}}}", names[index])
                            : std::string("invalid type: unit variant, expected struct variant")));
    }
    return VariantTag{index, false};
  }
  if (kind != TokenKind::BeginObject) return fail(invalid_type(said(kNameOrMap, kNameOrMapCaller)));
  if (KV_TRY(take()) != TokenKind::Key) return fail(error(said(kOneKey, kOneKeyCaller)));
  const std::size_t index = KV_TRY(named_variant(names));
  // For a unit variant the null is taken here; for a data variant nothing more is taken, which
  // leaves data(index) and close_variant to read the value and the closing brace.
  if (!((with_data >> index) & 1) && KV_TRY(take()) != TokenKind::Null) {
    if (words_ == Words::Caller) {
      return fail(error(fmt::format("`{0}` takes no settings: write \"{0}\", got {1}", names[index], found())));
    }
    return fail(invalid_type("unit"));
  }
  return VariantTag{index, true};
}

Status Reader::close_variant() {
  if (KV_TRY(take()) != TokenKind::EndObject) return fail(error(said(kOneKey, kOneKeyCaller)));
  return {};
}

Result<bool> Reader::null() {
  // Only peeks, so a non-null value stays for the next read, and false is not an error.
  if (KV_TRY(peek()) != TokenKind::Null) return false;
  ++taken_;
  return true;
}

Status Reader::skip() {
  std::size_t depth = 0;
  // Example: [1, [2]] takes six tokens, with depth going 1, 1, 2, 2, 1, 0; a scalar is one token
  // and leaves the loop at depth 0; keys are passed like scalars.
  do {
    switch (KV_TRY(take())) {
      case TokenKind::BeginObject:
      case TokenKind::BeginArray: ++depth; break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        // A closing bracket where a value should start is refused instead of leaving the reader
        // outside its container.
        if (depth == 0) return fail(error("expected a value"));
        --depth;
        break;
      default: break;
    }
  } while (depth > 0);
  return {};
}

Status Reader::open_array() {
  if (KV_TRY(take()) != TokenKind::BeginArray) return fail(invalid_type(said("a sequence", "a list")));
  return {};
}

Status Reader::finish() {
  // Every token has been taken, so nothing followed the value.
  if (taken_ >= tokens_.size()) return {};
  KV_CHECK(peek());  // the Fault of bytes after the value
  ++taken_;
  return fail(error("trailing characters"));
}

std::optional<std::size_t> Reader::member_index(const Shape& shape, std::string_view key) {
  return objective::find_name(shape.members, key);
}

Status Reader::check_required(const Shape& shape, std::uint64_t seen) const {
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((shape.required & bit) && !(seen & bit)) {
      // The first required member not seen, in table order, is the one reported.
      return fail(error(said("missing field `", "missing setting `") + std::string(shape.members[i]) + "`"));
    }
  }
  return {};
}

KelvaraError Reader::short_record(const Shape& shape, std::size_t count) const {
  if (words_ == Words::Caller) {
    // count is how many members the positional array gave before it ended.
    return error(fmt::format("a list of settings must hold {} values, got {}", shape.members.size(), count));
  }
  return error(
      fmt::format("invalid length {}, expected struct {} with {} elements", count, shape.name, shape.members.size()));
}

}  // namespace kelvara::model::json
