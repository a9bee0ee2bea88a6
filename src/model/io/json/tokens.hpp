// JSON text as the list of its tokens, each with the byte position the text
// had been read to, so that typed readers can walk a document in any order of
// its members and word their errors with line and column. nlohmann's SAX
// parser (which keeps no call stack per nesting level) does the lexing; the
// list ends at the first fault, which becomes its last token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace kelvara::model::json {

// A value nested deeper than this many arrays and objects is refused with
// "recursion limit exceeded" before anything walks it.
inline constexpr std::size_t kMaxDepth = 127;

enum class TokenKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,       // an object member's name (text)
  String,    // text
  True,
  False,
  Null,
  Unsigned,  // a non-negative integer that fits 64 bits (value)
  Negative,  // a negative integer that fits 64 bits, "-0" included (value: its two's complement)
  Float,     // any other number (text: as written)
  Fault,     // where reading stopped (text: the message)
};

class Tokens {
 public:
  // Lexes `input` as one JSON value with nothing but white space after it.
  // Never fails: a syntax error, a value nested too deep or bytes after the
  // value end the list with a Fault token. `input` must outlive the list,
  // whose error positions are counted in it.
  static Tokens read(std::span<const std::uint8_t> input);

  std::size_t size() const { return kinds_.size(); }
  TokenKind kind(std::size_t i) const { return kinds_[i]; }
  // Bytes of the input read when token i was complete.
  std::size_t end(std::size_t i) const { return ends_[i]; }
  std::uint64_t value(std::size_t i) const { return values_[i]; }
  // The decoded text of a Key, String, Float or Fault token.
  std::string_view text(std::size_t i) const;

  // The JSON error `message` at the 1-based line and the column of the last
  // byte read when `position` bytes of the input had been read.
  KelvaraError error_at(std::size_t position, std::string message) const;

 private:
  friend class Lexer;
  void push(TokenKind kind, std::size_t end, std::uint64_t value);
  void push_text(TokenKind kind, std::size_t end, std::string_view text);

  std::span<const std::uint8_t> input_;
  std::vector<TokenKind> kinds_;
  std::vector<std::size_t> ends_;
  // Numbers, or for text tokens the offset of their text in `texts_`.
  std::vector<std::uint64_t> values_;
  // Text tokens' contents back to back, each after its 8-byte length.
  std::string texts_;
};

}  // namespace kelvara::model::json
