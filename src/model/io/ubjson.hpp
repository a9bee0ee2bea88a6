// UBJSON (Universal Binary JSON, big-endian numbers) to and from JSON value
// trees: the byte layer under XGBoost's UBJSON model documents. It knows
// markers, lengths, numbers and nesting, nothing about models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/json_text.hpp"
#include "error/error.hpp"

namespace kelvara::model::ubjson {

// Objects keep their members in ascending byte order of the key.
using Value = nlohmann::json;

// At most this many containers nest, the top-level one included: the same
// limit as for JSON text.
inline constexpr std::size_t kMaxDepth = config::kMaxJsonDepth;

// Element types of typed arrays, in the order the format lists them.
enum class ElementType : std::uint8_t { F32, F64, I8, U8, I16, I32, I64 };

char marker(ElementType type);
std::size_t size(ElementType type);
std::string_view name(ElementType type);  // "F32", "U8", ...

// Appends the number's big-endian bytes in `type` and answers true, or
// answers false and appends nothing when `number` is not a number that the
// type holds exactly (integer types never hold a float; float types never
// hold a non-finite value, which no reader would take back).
bool push(ElementType type, const Value& number, std::vector<std::uint8_t>& out);

// Reads values from borrowed bytes. Every length and count is checked
// against the bytes left before anything is read or reserved.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> input) : input_(input) {}

  // Bytes consumed so far.
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }
  // The next byte without consuming it; nothing at the end of the input.
  std::optional<std::uint8_t> peek() const;
  // The next byte, or "unexpected end of input".
  Result<std::uint8_t> byte();

  // The value of `marker` (already consumed) at nesting `depth` (0 for the
  // top-level value).
  Result<Value> value_of(std::uint8_t marker, std::size_t depth);
  // The array or object whose opening marker was just consumed.
  Result<Value> container(std::size_t depth, bool object);

  // The next n bytes.
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  // The integer of an integer marker (i, U, I, l, L); nothing for others.
  Result<std::optional<std::int64_t>> integer(std::uint8_t marker);
  // A length: an integer marker and its non-negative integer.
  Result<std::uint64_t> length();
  // A length and that many bytes of UTF-8.
  Result<std::string> string();
  // The finite number of a d or D marker.
  Result<double> float_(std::uint8_t marker);
  // "UBJSON at byte {position}: {message}" as a model-format error.
  KelvaraError error(std::string_view message) const;

 private:
  void skip_noops();

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  // Elements reserved by the counted arrays still open. Nested arrays each
  // may declare up to the bytes left, so their reservations together are
  // held to the input's length.
  std::size_t reserved_ = 0;
};

// Given an object member's key and the object holding it, names the element
// type the member's array is written in, or nothing for an untyped array.
using Chooser = std::function<std::optional<ElementType>(std::string_view key, const Value& object)>;

// Appends encodings to its own output; stops at the first error, leaving
// what it appended so far for the caller to discard.
class Encoder {
 public:
  explicit Encoder(Chooser chooser = {}) : chooser_(std::move(chooser)) {}

  Status value(const Value& value);

  const std::vector<std::uint8_t>& output() const { return out_; }
  std::vector<std::uint8_t> take_output() { return std::move(out_); }

 private:
  Status typed_array(std::string_view key, const Value& array, ElementType type);

  std::vector<std::uint8_t> out_;
  Chooser chooser_;
};

}  // namespace kelvara::model::ubjson
