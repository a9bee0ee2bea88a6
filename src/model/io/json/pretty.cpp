/*
 * Implements PrettyWriter by appending text to out_ while a stack of Levels records each open
 * container, its entry count and, for an object, the key being written. start_value puts the
 * comma, line break and indentation before each value except one that follows its key, and close
 * puts the bracket on its own line only when the container has entries. A refusal does not stop
 * the writing: the first one is kept, null is written in its place, and take returns it instead of
 * the bytes.
 */
#include "model/io/json/pretty.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "model/io/utf8.hpp"

namespace kelvara::model::json {
namespace {

// Shortest round-trip text at the value's own width; a whole number written
// without an exponent keeps a fraction (1.0, -0.0).
template <class T>
std::string float_text(T v) {
  std::array<char, 64> buffer;
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
  std::string text(buffer.data(), ec == std::errc{} ? end : buffer.data());
  // Example: 1.0f gives "1", then "1.0"; -0.0 gives "-0.0"; 1e20 gives "1e+20" and is left alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string_view non_finite_name(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

void PrettyWriter::start_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  // Example: the second element of a top-level array gets ",\n" and two spaces, two spaces per
  // open level.
  if (level.count++ > 0) out_ += ',';
  out_ += '\n';
  out_.append(2 * levels_.size(), ' ');
}

void PrettyWriter::begin_object() {
  start_value();
  out_ += '{';
  levels_.push_back(Level{true});
}

void PrettyWriter::begin_array() {
  start_value();
  out_ += '[';
  levels_.push_back(Level{false});
}

void PrettyWriter::end_object() { close('}'); }
void PrettyWriter::end_array() { close(']'); }

void PrettyWriter::close(char bracket) {
  const bool empty = levels_.back().count == 0;
  levels_.pop_back();
  // An empty container closes right after its opener, giving {} or [].
  if (!empty) {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }
  out_ += bracket;
}

void PrettyWriter::key(std::string_view name) {
  start_value();
  // The key is stored before it is quoted, so a refusal of the key's own text already names it in
  // place().
  levels_.back().key = std::string(name);
  out_ += quoted(name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyWriter::null() {
  start_value();
  out_ += "null";
}

void PrettyWriter::boolean(bool v) {
  start_value();
  out_ += v ? "true" : "false";
}

void PrettyWriter::u64(std::uint64_t v) { number(fmt::format("{}", v)); }
void PrettyWriter::i64(std::int64_t v) { number(fmt::format("{}", v)); }

void PrettyWriter::f32(float v) {
  if (!std::isfinite(v)) return refuse_non_finite(v);
  number(float_text(v));
}

void PrettyWriter::f64(double v) {
  if (!std::isfinite(v)) return refuse_non_finite(v);
  number(float_text(v));
}

void PrettyWriter::number(std::string_view text) {
  start_value();
  out_ += text;
}

void PrettyWriter::string(std::string_view text) {
  start_value();
  out_ += quoted(text);
}

std::string PrettyWriter::quoted(std::string_view text) {
  if (const auto fault = utf8_fault(text)) {
    if (!refused_) refused_ = error::model_format(fmt::format("`{}` is not UTF-8: {}", place(), *fault));
    return "null";
  }
  // Valid UTF-8: the standard escapes, nothing else changed.
  return nlohmann::json(std::string(text)).dump();
}

void PrettyWriter::refuse_non_finite(double v) {
  if (!refused_) {
    refused_ =
        error::model_format(fmt::format("`{}` is {}, which native JSON cannot hold", place(), non_finite_name(v)));
  }
  null();
}

std::string PrettyWriter::place() const {
  std::string out;
  for (const Level& level : levels_) {
    if (level.object) {
      if (!out.empty()) out += '.';
      out += level.key;
    } else {
      // start_value has already counted the element being written, so count - 1 is its index; for
      // example, the fourth node gives [3].
      out += fmt::format("[{}]", level.count == 0 ? 0 : level.count - 1);
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> PrettyWriter::take() && {
  if (refused_) return fail(std::move(*refused_));
  return std::vector<std::uint8_t>(out_.begin(), out_.end());
}

}  // namespace kelvara::model::json
