/*
 * Reads the numbers of an XGBoost learner document out of parsed JSON, taking each one as a JSON
 * number, as numeric text or as a boolean. find_member is the lookup under every reader.
 * scalar_f64 and scalar_count classify one value, and column, float_column, integer_column and
 * strict_nonnegative_integer_array build arrays on top of them. Each refusal becomes a
 * model-format error that names the member. The column readers turn an allocation failure into an
 * out-of-memory result through their function-try blocks.
 */
#include "model/io/xgboost/parse.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/json_text.hpp"
#include "error/alloc.hpp"
#include "error/number.hpp"
#include "model/io/decimal.hpp"

namespace kelvara::model::xgboost {
namespace {

// Powers of two held exactly as doubles. 2^53 bounds the integers an f64 stores without gaps, and
// 2^63 and 2^64 are the first values past the int64 and uint64 ranges, so comparing against them
// keeps the casts below defined.
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// A whole number in [0, 2^53], the range in which every count is exact.
std::optional<std::uint64_t> exact_count(double x) {
  // The negated test also refuses NaN, for which both comparisons are false; 3.5 fails the trunc
  // test and 1e16 fails the bound.
  if (!(x >= 0.0 && x <= kTwo53) || x != std::trunc(x)) return std::nullopt;
  return static_cast<std::uint64_t>(x);
}

}  // namespace

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> numeric_text(std::string_view text) { return decimal_number(text); }

std::optional<double> scalar_f64(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    // Text goes through numeric_text, so "1e3" reads as 1000 and text that is no number reads as
    // nothing.
    case Json::value_t::string: return numeric_text(value.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> scalar_count(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: {
      const std::string_view text = value.get_ref<const std::string&>();
      if (!text.empty() && text != "+" && text != "-") {
        // from_chars takes no sign for an unsigned type, so one leading '+' is dropped here; "-7"
        // fails it and reaches the float path, where exact_count refuses the negative value.
        const std::string_view digits = text.front() == '+' ? text.substr(1) : text;
        std::uint64_t n = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The whole text must be consumed, so "12x" stops early and falls through.
        // "18446744073709551616" reports out of range, and its float 2^64 lies above 2^53, so it
        // yields nothing.
        if (ec == std::errc{} && ptr == digits.data() + digits.size()) return n;
      }
      // Not plain digits, or more than 64 bits of them: the text as a float.
      const auto x = numeric_text(text);
      return x ? exact_count(*x) : std::nullopt;
    }
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // A negative integer is no count.
      return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
    }
    case Json::value_t::number_float: return exact_count(value.get<double>());
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    default: return std::nullopt;
  }
}

Result<std::uint64_t> count_param(const Json& object, std::string_view key, std::uint64_t default_count) {
  const Json* value = find_member(object, key);
  if (!value) return default_count;
  if (auto n = scalar_count(*value)) return *n;
  return fail(error::model_format(fmt::format("invalid `{}` {}", key, config::compact_json(*value))));
}

Result<std::span<const Json>> column(const Json& object, std::string_view key, bool fixed_length,
                                     std::size_t expected) {
  const Json* value = find_member(object, key);
  if (!value) return fail(error::model_format(fmt::format("missing `{}`", key)));
  if (!value->is_array()) return fail(error::model_format(fmt::format("`{}` is not an array", key)));
  const auto& elements = value->get_ref<const Json::array_t&>();
  if (fixed_length && elements.size() != expected) {
    return fail(error::model_format(fmt::format("`{}` has {} entries, not {}", key, elements.size(), expected)));
  }
  return std::span<const Json>(elements);
}

Result<std::vector<float>> float_column(const Json& object, std::string_view key, bool fixed_length,
                                        std::size_t expected) try {
  // KV_TRY returns the error for a missing, non-array or wrongly sized member before any entry is
  // read.
  const auto elements = KV_TRY(column(object, key, fixed_length, expected));
  std::vector<float> out;
  out.reserve(elements.size());
  for (const Json& element : elements) {
    const auto x = scalar_f64(element);
    if (!x) return fail(error::model_format(fmt::format("`{}` contains a non-numeric entry", key)));
    out.push_back(static_cast<float>(*x));
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

template <class T>
Result<std::vector<T>> integer_column(const Json& object, std::string_view key, std::size_t expected,
                                      IntegerRange range) try {
  const auto elements = KV_TRY(column(object, key, true, expected));
  std::vector<T> out;
  out.reserve(elements.size());
  for (const Json& element : elements) {
    const auto x = scalar_f64(element);
    if (!x) return fail(error::model_format(fmt::format("`{}` contains a non-numeric entry", key)));
    // x - trunc(x) is NaN for infinities and NaN, so they fail here too.
    bool ok = *x - std::trunc(*x) == 0.0;
    if (ok) {
      // Saturating at the int64 ends keeps the cast defined; for each of the three instantiated
      // types the T bound below then refuses the saturated value.
      const std::int64_t v = *x >= kTwo63   ? std::numeric_limits<std::int64_t>::max()
                             : *x < -kTwo63 ? std::numeric_limits<std::int64_t>::min()
                                            : static_cast<std::int64_t>(*x);
      // Example for std::int32_t with kChildRange [-1, 2147483647]: -1 passes, 3e9 fails the upper
      // bound, and 2.5 was already refused by the trunc test.
      ok = v >= range.min && (range.max_excluded ? v < range.max : v <= range.max) && static_cast<double>(v) == *x &&
           v >= std::numeric_limits<T>::min() && v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
      if (ok) out.push_back(static_cast<T>(v));
    }
    if (!ok) {
      return fail(error::model_format(fmt::format("`{}` contains an invalid entry {}", key, error::format_number(*x))));
    }
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

// Explicit instantiations matching the header's extern declarations, so other units use these
// three without instantiating the template.
template Result<std::vector<std::uint8_t>> integer_column(const Json&, std::string_view, std::size_t, IntegerRange);
template Result<std::vector<std::int32_t>> integer_column(const Json&, std::string_view, std::size_t, IntegerRange);
template Result<std::vector<std::uint32_t>> integer_column(const Json&, std::string_view, std::size_t, IntegerRange);

Result<std::vector<std::uint64_t>> strict_nonnegative_integer_array(const Json& object, std::string_view key) try {
  const Json* value = find_member(object, key);
  // A missing member is an empty array, not an error, so optional category arrays read as empty.
  if (!value) return std::vector<std::uint64_t>{};
  if (!value->is_array()) return fail(error::model_format(fmt::format("`{}` is not an array", key)));
  std::vector<std::uint64_t> out;
  out.reserve(value->size());
  for (const Json& element : *value) {
    const auto x = scalar_f64(element);
    if (!x) return fail(error::model_format(fmt::format("`{}` contains a non-numeric entry", key)));
    // Negative zero passes; 2^64 itself saturates to the largest u64.
    if (!std::isfinite(*x) || *x < 0.0 || *x > kTwo64 || *x != std::trunc(*x)) {
      return fail(
          error::model_format(fmt::format("`{}` contains an invalid integer {}", key, error::format_number(*x))));
    }
    // Casting 2^64 itself to uint64 would be out of range, hence the saturation; values above 2^53
    // arrive already rounded by scalar_f64.
    out.push_back(*x == kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(*x));
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::model::xgboost
