// Readers of the scalars and numeric columns of XGBoost learner documents.
// Producers differ in how they write a number: as a JSON number, as a string
// holding one, or as a boolean; each reader accepts exactly its set of forms
// and names the member it refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace kelvara::model::xgboost {

using Json = nlohmann::json;

// The member `key` of `object`; nothing when `object` is no object or has
// no such member. Keys compare byte for byte.
const Json* find_member(const Json& object, std::string_view key);

// The whole text, with no blanks, as a decimal float ([+-] digits [. digits]
// [e[+-]digits], a digit on at least one side of the point) or as inf,
// infinity or nan in any case with an optional sign; the nearest f64.
std::optional<double> numeric_text(std::string_view text);

// A number (integers rounded to the nearest f64), numeric text, or a boolean
// as 1 or 0; nothing for null, containers and other strings.
std::optional<double> scalar_f64(const Json& value);

// A count: an unsigned integer, digits (one leading '+' allowed) that fit 64
// bits, a boolean, or a float or numeric text that is a whole number in
// [0, 2^53]; nothing otherwise.
std::optional<std::uint64_t> scalar_count(const Json& value);

// The member `key` of `object` as a count; `default_count` when `object` is
// no object or has no such member.
Result<std::uint64_t> count_param(const Json& object, std::string_view key, std::uint64_t default_count);

// The elements of the array member `key`, of exactly `expected` entries when
// `fixed_length`.
Result<std::span<const Json>> column(const Json& object, std::string_view key, bool fixed_length, std::size_t expected);

// A column of numeric values rounded to f32; infinities and NaN are kept.
Result<std::vector<float>> float_column(const Json& object, std::string_view key, bool fixed_length,
                                        std::size_t expected);

// Allowed values of an integer column: [min, max], or [min, max) when
// `max_excluded`.
struct IntegerRange {
  std::int64_t min;
  std::int64_t max;
  bool max_excluded = false;
};

// A column of exactly `expected` whole numbers, each in `range` and in T
// (std::uint8_t, std::int32_t or std::uint32_t).
template <class T>
Result<std::vector<T>> integer_column(const Json& object, std::string_view key, std::size_t expected,
                                      IntegerRange range);

extern template Result<std::vector<std::uint8_t>> integer_column(const Json&, std::string_view, std::size_t,
                                                                 IntegerRange);
extern template Result<std::vector<std::int32_t>> integer_column(const Json&, std::string_view, std::size_t,
                                                                 IntegerRange);
extern template Result<std::vector<std::uint32_t>> integer_column(const Json&, std::string_view, std::size_t,
                                                                  IntegerRange);

// Whole non-negative numbers up to 2^64 (which reads as 2^64 - 1), each
// passing through an f64; empty when `object` is no object or has no `key`.
Result<std::vector<std::uint64_t>> strict_nonnegative_integer_array(const Json& object, std::string_view key);

}  // namespace kelvara::model::xgboost
