#include "model/io/decimal.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace kelvara::model {
namespace {

template <class T>
T nearest(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  T value = 0;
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
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
      }
      if (neg_exp) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // Decimal exponent of the first significant digit, plus one.
    const std::int64_t magnitude =
        first == std::string_view::npos
            ? std::numeric_limits<std::int64_t>::min() / 2
            : exponent + (first < point ? static_cast<std::int64_t>(point - first)
                                        : -static_cast<std::int64_t>(first - point - 1));
    value = magnitude > 0 ? std::numeric_limits<T>::infinity() : T{0};
  }
  return negative ? -value : value;
}

}  // namespace

double nearest_double(std::string_view text) { return nearest<double>(text); }
float nearest_float(std::string_view text) { return nearest<float>(text); }

}  // namespace kelvara::model
