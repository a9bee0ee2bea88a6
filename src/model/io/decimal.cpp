/*
 * Turns decimal text into the nearest double or float with std::from_chars doing the rounding; the
 * code around it strips the sign, settles the out-of-range cases that from_chars leaves unset, and
 * checks the grammar. decimal_number and decimal_number_f32 validate the whole text first and only
 * then call nearest_double or nearest_float, which assume a valid text.
 */
#include "model/io/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace kelvara::model {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `lower` must already be lower case, since only ASCII A-Z in `text` are folded: "INF" matches
// "inf" and no other byte is changed.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

// The sign is taken off here and put back at the end, so "-0" and a negative underflow both come
// out as -0.0.
double nearest_double(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; decide between overflow and
    // underflow from the position of the first significant digit.
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = text.substr(e + 1);
      bool neg_exp = false;
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        neg_exp = digits.front() == '-';
        digits.remove_prefix(1);
      }
      for (char c : digits) {
        // Digits past about a billion no longer grow the exponent, so a long exponent cannot
        // overflow and the sign of the magnitude below stays right.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
      }
      if (neg_exp) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // Decimal exponent of the first significant digit, plus one.
    const std::int64_t magnitude = first == std::string_view::npos
                                       ? std::numeric_limits<std::int64_t>::min() / 2
                                       : exponent + (first < point ? static_cast<std::int64_t>(point - first)
                                                                   : -static_cast<std::int64_t>(first - point - 1));
    // Worked case: "123.4e400" has point 3 and first 0, so magnitude 400 + 3 = 403 and infinity;
    // "0.00123e-400" has point 1 and first 4, so magnitude -400 - 2 = -402 and zero. A mantissa of
    // zeros only gets a magnitude far below zero and gives zero.
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

// One scan checks the grammar: optional sign, digits, an optional point with digits, at least one
// mantissa digit in all ("." is refused, ".5" and "5." are not), then an exponent that needs a
// digit ("1e" is refused), and nothing left over.
std::optional<double> decimal_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign is dropped here: "-nan" gives the same positive quiet NaN.
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  return nearest_double(text);
}

float nearest_float(std::string_view text) {
  // Only '+' is stripped, because from_chars takes a leading '-' but not a '+'.
  const std::string_view body = !text.empty() && text.front() == '+' ? text.substr(1) : text;
  float x = 0.0f;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), x);
  if (ec == std::errc{} && end == body.data() + body.size()) return x;
  // Out of the f32 range: the f64 narrows to the infinity or zero it means.
  return static_cast<float>(nearest_double(text));
}

std::optional<float> decimal_number_f32(std::string_view text) {
  const auto wide = decimal_number(text);
  if (!wide) return std::nullopt;
  // NaN and the infinities have no digits to re-read, so they are narrowed; finite values are read
  // again from the text, so they are rounded once to f32 rather than first to f64 and then to f32.
  if (std::isnan(*wide) || std::isinf(*wide)) return static_cast<float>(*wide);
  return nearest_float(text);
}

}  // namespace kelvara::model
