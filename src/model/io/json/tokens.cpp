#include "model/io/json/tokens.hpp"

#include <cstring>
#include <exception>
#include <iterator>

#include <nlohmann/json.hpp>

#include "config/json_text.hpp"

namespace kelvara::model::json {

// Walks the input for nlohmann's parser and counts the bytes it has taken,
// so that every token knows how far the text had been read.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* taken_ = nullptr;
};

// The SAX handler: appends one token per event and stops the parser at the
// nesting limit.
class Lexer {
 public:
  using Json = nlohmann::json;

  Lexer(Tokens& out, std::span<const std::uint8_t> input) : out_(out), input_(input) {}

  std::size_t taken = 0;

  bool null() { return scalar(TokenKind::Null, 0); }
  bool boolean(bool v) { return scalar(v ? TokenKind::True : TokenKind::False, 0); }
  bool number_integer(Json::number_integer_t v) {
    const bool negative = v < 0 || (v == 0 && minus_zero());
    out_.push(negative ? TokenKind::Negative : TokenKind::Unsigned, number_end(), static_cast<std::uint64_t>(v));
    return done_value();
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    out_.push(TokenKind::Unsigned, number_end(), v);
    return done_value();
  }
  bool number_float(Json::number_float_t, const std::string& text) {
    out_.push_text(TokenKind::Float, number_end(), text);
    return done_value();
  }
  bool string(std::string& v) {
    out_.push_text(TokenKind::String, taken, v);
    return done_value();
  }
  bool binary(Json::binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return open(TokenKind::BeginObject); }
  bool key(std::string& v) {
    out_.push_text(TokenKind::Key, taken, v);
    return true;
  }
  bool end_object() { return close(TokenKind::EndObject); }
  bool start_array(std::size_t) { return open(TokenKind::BeginArray); }
  bool end_array() { return close(TokenKind::EndArray); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The parser asks for the end of the input only after a whole value.
    out_.push_text(TokenKind::Fault, position,
                   complete_ ? std::string("trailing characters") : config::parse_error_text(e.what()));
    return false;
  }

  // A fault the parser cannot report itself (running out of memory).
  void fault(std::string_view message) { out_.push_text(TokenKind::Fault, taken, message); }

 private:
  // The parser has read a number and the byte after it, unless the input
  // ended with the number.
  std::size_t number_end() const {
    constexpr std::string_view kNumberBytes = "0123456789+-.eE";
    return kNumberBytes.find(static_cast<char>(input_[taken - 1])) == std::string_view::npos ? taken - 1 : taken;
  }
  // nlohmann reads "-0" as the integer 0, and the sign of zero matters to floats.
  bool minus_zero() const {
    const std::size_t zero = number_end() - 1;
    return zero > 0 && input_[zero - 1] == '-';
  }

  bool scalar(TokenKind kind, std::uint64_t value) {
    out_.push(kind, taken, value);
    return done_value();
  }
  bool done_value() {
    if (depth_ == 0) complete_ = true;
    return true;
  }
  bool open(TokenKind kind) {
    if (depth_ == kMaxDepth) {
      out_.push_text(TokenKind::Fault, taken, "recursion limit exceeded");
      return false;
    }
    ++depth_;
    out_.push(kind, taken, 0);
    return true;
  }
  bool close(TokenKind kind) {
    --depth_;
    out_.push(kind, taken, 0);
    return done_value();
  }

  Tokens& out_;
  std::span<const std::uint8_t> input_;
  std::size_t depth_ = 0;
  bool complete_ = false;
};

Tokens Tokens::read(std::span<const std::uint8_t> input) {
  Tokens out;
  out.input_ = input;
  Lexer lexer(out, input);
  const char* text = reinterpret_cast<const char*>(input.data());
  const CountingIterator first(text, &lexer.taken);
  const CountingIterator last(text + input.size(), &lexer.taken);
  try {
    nlohmann::json::sax_parse(first, last, &lexer);
  } catch (const std::exception& e) {
    // Only running out of memory gets here.
    lexer.fault(e.what());
  }
  return out;
}

std::string_view Tokens::text(std::size_t i) const {
  const std::uint64_t at = values_[i];
  std::uint64_t length = 0;
  std::memcpy(&length, texts_.data() + at, sizeof length);
  return std::string_view(texts_).substr(at + sizeof length, length);
}

KelvaraError Tokens::error_at(std::size_t position, std::string message) const {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  for (std::size_t i = 0; i < position && i < input_.size(); ++i) {
    if (input_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return error::Json{std::move(message), line, column};
}

void Tokens::push(TokenKind kind, std::size_t end, std::uint64_t value) {
  kinds_.push_back(kind);
  ends_.push_back(end);
  values_.push_back(value);
}

void Tokens::push_text(TokenKind kind, std::size_t end, std::string_view text) {
  push(kind, end, texts_.size());
  const std::uint64_t length = text.size();
  texts_.append(reinterpret_cast<const char*>(&length), sizeof length);
  texts_.append(text);
}

}  // namespace kelvara::model::json
