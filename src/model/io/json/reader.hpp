// Typed reading of a JSON token list: numbers at the width of their field,
// texts, choices by name, lists, and records given as objects (members in any
// order, unknown ones skipped) or as positional arrays. Every refusal is a
// JSON error with the JSON decoder's wording ("invalid type: string \"x\",
// expected f32") at the line and column the reader had reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "model/io/json/tokens.hpp"

namespace kelvara::model::json {

// A record's members in table order and how a document may give them.
struct Shape {
  std::string_view name;                      // "Node": messages say "struct Node"
  std::span<const std::string_view> members;  // at most 64
  std::uint64_t required = 0;                 // bit i: member i must occur in the object form
  // Fewest elements of the positional form: the members from here on all have
  // defaults. Nothing accepts the positional form when it is `kObjectOnly`.
  std::size_t positional_min = 0;
};
inline constexpr std::size_t kObjectOnly = SIZE_MAX;

// How refusals say what was found and what was wanted: in the JSON
// decoder's words, for documents a program wrote, or in the words of a caller
// who typed the JSON text ("must be an object, got 1", "unknown name `x`").
enum class Words : std::uint8_t { Decoder, Caller };

class Reader {
 public:
  explicit Reader(const Tokens& tokens, Words words = Words::Decoder) : tokens_(tokens), words_(words) {}

  // The JSON error `message` where the reader is: after the last token taken.
  KelvaraError error(std::string message) const;
  // Bytes of the input read when the last token taken was complete.
  std::size_t position() const { return taken_ == 0 ? 0 : tokens_.end(taken_ - 1); }

  // The next token's kind without taking it; the end of the list fails, and
  // so does a Fault (with its own message and position).
  Result<TokenKind> peek() const;

  Result<double> f64();
  // Rounded once to the nearest f32, from the number's decimal text.
  Result<float> f32();
  // `expected` says what the field takes in messages.
  Result<std::uint64_t> u64(std::string_view expected = "a non-negative integer");
  Result<std::uint32_t> u32();
  Result<std::int32_t> i32();
  Result<bool> boolean();
  Result<std::string> string();
  // One of `names`: the name as a string, or a map of that one name to null.
  Result<std::size_t> choice(std::span<const std::string_view> names);
  // An externally tagged enumeration value. A variant whose bit in
  // `with_data` is clear is a unit variant: its name as a string, or a map of
  // that one name to null. A variant with data is a map of its one name to
  // the data, which `data(index)` reads.
  template <class F>
  Result<std::size_t> variant(std::span<const std::string_view> names, std::uint64_t with_data, F&& data) {
    const VariantTag tag = KV_TRY(variant_tag(names, with_data));
    if (tag.in_map) {
      if ((with_data >> tag.index) & 1) KV_CHECK(data(tag.index));
      KV_CHECK(close_variant());
    }
    return tag.index;
  }

  // True (and the null taken) when the next value is null.
  Result<bool> null();
  // Passes over the next value, whatever it holds.
  Status skip();

  // The elements of an array, each read by `element()`.
  template <class F>
  Status array(F&& element) {
    KV_CHECK(open_array());
    while (KV_TRY(peek()) != TokenKind::EndArray) KV_CHECK(element());
    ++taken_;
    return {};
  }
  // An array read into a vector, element by element (never reserved from a count).
  template <class T, class F>
  Result<std::vector<T>> list(F&& element) {
    std::vector<T> out;
    KV_CHECK(array([&]() -> Status {
      out.push_back(KV_TRY(element()));
      return {};
    }));
    return out;
  }

  // A record of `shape`; `member(i)` reads the value of member i. In the
  // object form unknown keys are skipped, a repeated member fails with
  // "duplicate field `{}`" and a required one that never came with "missing
  // field `{}`"; the positional form holds the members in order and may end
  // early only from `positional_min` on.
  template <class F>
  Status record(const Shape& shape, F&& member) {
    const TokenKind open = KV_TRY(take());
    if (open == TokenKind::BeginObject) {
      std::uint64_t seen = 0;
      for (;;) {
        if (KV_TRY(take()) == TokenKind::EndObject) break;
        const auto index = member_index(shape, last_text());
        if (!index) {
          KV_CHECK(skip());
          continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << *index;
        if (seen & bit)
          return fail(
              error(said("duplicate field `", "repeated setting `") + std::string(shape.members[*index]) + "`"));
        seen |= bit;
        KV_CHECK(member(*index));
      }
      return check_required(shape, seen);
    }
    if (open == TokenKind::BeginArray && shape.positional_min != kObjectOnly) {
      for (std::size_t i = 0; i < shape.members.size(); ++i) {
        if (KV_TRY(peek()) == TokenKind::EndArray) {
          ++taken_;
          if (i < shape.positional_min) return fail(short_record(shape, i));
          return {};
        }
        KV_CHECK(member(i));
      }
      if (KV_TRY(take()) != TokenKind::EndArray) return fail(error("trailing characters"));
      return {};
    }
    return fail(invalid_type(said("struct " + std::string(shape.name), "an object of settings")));
  }

  // After the whole value: nothing but the end of the input.
  Status finish();

  // "invalid type: {found}, expected {expected}" for the last token taken.
  KelvaraError invalid_type(std::string_view expected) const;
  // "invalid value: {found}, expected {expected}" for the last token taken.
  KelvaraError invalid_value(std::string_view expected) const;

 private:
  struct VariantTag {
    std::size_t index;
    bool in_map;  // the value follows inside a map, whose end is still to come
  };
  Result<VariantTag> variant_tag(std::span<const std::string_view> names, std::uint64_t with_data);
  Status close_variant();
  Result<std::size_t> named_variant(std::span<const std::string_view> names);

  Result<TokenKind> take();
  template <class T>
  Result<T> real(std::string_view expected, T (*from_text)(std::string_view));
  Status open_array();
  std::string_view last_text() const { return tokens_.text(taken_ - 1); }
  // How the decoder (or the caller) shows the value of the last token taken.
  std::string found() const;
  // The decoder's text or the caller's, by the reader's words.
  std::string said(std::string_view decoder, std::string_view caller) const {
    return std::string(words_ == Words::Caller ? caller : decoder);
  }
  // "unknown variant `{}`, expected {}" (in the caller's words "unknown
  // name ...") of a name none of `names`.
  KelvaraError unknown_name(std::string_view text, std::span<const std::string_view> names) const;
  static std::optional<std::size_t> member_index(const Shape& shape, std::string_view key);
  Status check_required(const Shape& shape, std::uint64_t seen) const;
  KelvaraError short_record(const Shape& shape, std::size_t count) const;

  const Tokens& tokens_;
  Words words_;
  std::size_t taken_ = 0;
};

// The one value `read(reader)` takes from the whole of `text`; anything but
// blanks after it fails.
template <class F>
auto read_whole(std::string_view text, F&& read, Words words = Words::Decoder)
    -> decltype(read(std::declval<Reader&>())) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const Tokens tokens = Tokens::read(bytes);
  Reader r(tokens, words);
  auto value = KV_TRY(read(r));
  KV_CHECK(r.finish());
  return value;
}

}  // namespace kelvara::model::json
