/*
 * Tests for the XGBoost parser's scalar and column readers. `numeric_text` accepts a strict
 * decimal grammar with infinities and NaN. `scalar_f64` and `scalar_count` convert JSON strings,
 * numbers and booleans. `count_param` falls back to a default for an absent member. The column
 * readers check presence, array type, length, per-entry numeric form and integer range, and each
 * refusal is compared against its exact error text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "model/io/xgboost/parse.hpp"

namespace kelvara::model::xgboost {
namespace {

// Shorthand for the expected result of overflowing texts and the infinity spellings.
const double kInf = std::numeric_limits<double>::infinity();

// Each row pairs a text with its expected double, or `nullopt` when the grammar refuses it.
TEST(XgboostScalars, NumericText) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // Accepted: optional sign, a leading or trailing dot, signed exponents in either case, leading
  // zeros and any-case infinity spellings. Out-of-range exponents saturate to ±infinity or flush
  // to 0. Refused: whitespace, hex, commas, doubled signs and partial words. The final row shows
  // long text rounding to the nearest double.
  const Case cases[] = {
      {"1e3", 1000.0},
      {"+1.5", 1.5},
      {"-.5", -0.5},
      {"5.", 5.0},
      {"1E-2", 0.01},
      {"2e+1", 20.0},
      {"007", 7.0},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x2A", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
      {"infinit", std::nullopt},
      {"nana", std::nullopt},
      {"0.1000000000000000055511151231257827", 0.1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numeric_text(c.text), c.want) << '"' << c.text << '"';
  }
  // NaN spellings are checked apart because NaN never compares equal; sign and letter case are
  // both allowed.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto x = numeric_text(nan);
    ASSERT_TRUE(x) << nan;
    EXPECT_TRUE(std::isnan(*x)) << nan;
  }
}

// Strings go through the text grammar, booleans become 1 or 0, and null, arrays, objects or padded
// text give `nullopt`.
TEST(XgboostScalars, ScalarF64) {
  EXPECT_EQ(scalar_f64(Json("1e3")), 1000.0);
  EXPECT_EQ(scalar_f64(Json(true)), 1.0);
  EXPECT_EQ(scalar_f64(Json(false)), 0.0);
  EXPECT_EQ(scalar_f64(Json(-3)), -3.0);
  EXPECT_EQ(scalar_f64(Json(2.5)), 2.5);
  // Integers above 2^53 round to the nearest f64.
  EXPECT_EQ(scalar_f64(Json(std::uint64_t{9007199254740993})), 9007199254740992.0);
  EXPECT_EQ(scalar_f64(Json(" 1")), std::nullopt);
  EXPECT_EQ(scalar_f64(Json(nullptr)), std::nullopt);
  EXPECT_EQ(scalar_f64(Json::array({1})), std::nullopt);
  EXPECT_EQ(scalar_f64(Json::object()), std::nullopt);
}

// Plain integer text covers the full u64 range exactly. Text with a fraction or exponent, and JSON
// doubles, are accepted only up to 2^53 = 9007199254740992: "9007199254740994.0" is refused
// although it is a whole number. Negative zero gives 0, booleans give 1 or 0, and fractions,
// negatives and 2^64 are refused.
TEST(XgboostScalars, ScalarCount) {
  struct Case {
    Json value;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"4.2e1", 42},
      {"42.0", 42},
      {"-0", 0},
      {"9007199254740992.0", 9007199254740992},
      {"9007199254740994.0", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {" 42", std::nullopt},
      {"0x2A", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {std::uint64_t{18446744073709551615ULL}, std::numeric_limits<std::uint64_t>::max()},
      {std::int64_t{-1}, std::nullopt},
      {3.0, 3},
      {-0.0, 0},
      {9007199254740992.0, 9007199254740992},
      {9007199254740994.0, std::nullopt},
      {0.5, std::nullopt},
      {true, 1},
      {false, 0},
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_count(c.value), c.want) << c.value.dump();
  }
}

// An absent member or a non-object document returns the default; a present value must be a count,
// and the error echoes its JSON ("x" quoted, 1.5 bare).
TEST(XgboostScalars, CountParam) {
  const Json doc{{"num_class", "x"}, {"num_feature", "12"}, {"size", 1.5}};
  EXPECT_EQ(count_param(doc, "num_target", 1), 1u);
  EXPECT_EQ(count_param(Json::array(), "num_target", 7), 7u);
  EXPECT_EQ(count_param(doc, "num_feature", 0), 12u);
  EXPECT_EQ(count_param(doc, "num_class", 0).error().display(), "model format error: invalid `num_class` \"x\"");
  EXPECT_EQ(count_param(doc, "size", 0).error().display(), "model format error: invalid `size` 1.5");
}

// With the flag set the length must equal the given count; with it clear any length passes.
TEST(XgboostColumns, ColumnShape) {
  const Json doc{{"a", {1, 2, 3, 4}}, {"s", "x"}};
  EXPECT_EQ(column(doc, "a", true, 4)->size(), 4u);
  EXPECT_EQ(column(doc, "a", false, 0)->size(), 4u);
  struct Case {
    Json object;
    const char* key;
    const char* message;
  };
  // Errors: wrong length, a missing key, a non-object document (reported as missing), and a
  // non-array member.
  const Case cases[] = {
      {doc, "a", "`a` has 4 entries, not 3"},
      {doc, "b", "missing `b`"},
      {Json::array({1}), "a", "missing `a`"},
      {doc, "s", "`s` is not an array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column(c.object, c.key, true, 3).error().display(), std::string("model format error: ") + c.message);
  }
}

TEST(XgboostColumns, FloatColumn) {
  // Entries may be number text, infinities, NaN, booleans or numbers; 1e300 overflows to +infinity
  // when narrowed to float.
  const Json doc{{"v", {"nan", "-inf", true, false, 0.1, 1e300, "2.5", 3}}, {"bad", {1, nullptr}}};
  const auto got = float_column(doc, "v", true, 8);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(std::isnan((*got)[0]));
  EXPECT_EQ((*got)[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ((*got)[2], 1.0f);
  EXPECT_EQ((*got)[3], 0.0f);
  EXPECT_EQ((*got)[4], 0.1f);
  EXPECT_EQ((*got)[5], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*got)[6], 2.5f);
  EXPECT_EQ((*got)[7], 3.0f);
  // A null entry is non-numeric and refuses the column.
  EXPECT_EQ(float_column(doc, "bad", false, 0).error().display(),
            "model format error: `bad` contains a non-numeric entry");
  EXPECT_EQ(float_column(doc, "v", true, 2).error().display(), "model format error: `v` has 8 entries, not 2");
}

// Range bounds are inclusive here; integral doubles and signed numeric strings are accepted.
TEST(XgboostColumns, IntegerColumns) {
  const IntegerRange children{-1, 2147483647};
  const Json doc{{"left_children", {-1, 2147483647, 7.0, "-1", "+3"}}};
  const auto got = integer_column<std::int32_t>(doc, "left_children", 5, children);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (std::vector<std::int32_t>{-1, 2147483647, 7, -1, 3}));

  struct Case {
    Json value;
    const char* shown;
  };
  // Each refused value is out of range, fractional or non-finite; the message shows it as `shown`,
  // with NaN spelled "NaN" and ±1e19 written out in full digits.
  const Case refused[] = {
      {-2, "-2"},
      {2147483648LL, "2147483648"},
      {0.5, "0.5"},
      {"nan", "NaN"},
      {"-inf", "-inf"},
      {1e19, "10000000000000000000"},
      {-1e19, "-10000000000000000000"},
  };
  for (const auto& c : refused) {
    const Json bad{{"left_children", {0, c.value}}};
    EXPECT_EQ(integer_column<std::int32_t>(bad, "left_children", 2, children).error().display(),
              std::string("model format error: `left_children` contains an invalid entry ") + c.shown);
  }
  // A word rather than a number gets the non-numeric message instead of the invalid-entry one.
  EXPECT_EQ(
      integer_column<std::int32_t>(Json{{"left_children", {"x"}}}, "left_children", 1, children).error().display(),
      "model format error: `left_children` contains a non-numeric entry");
  // The length is always fixed.
  EXPECT_EQ(integer_column<std::int32_t>(doc, "left_children", 4, children).error().display(),
            "model format error: `left_children` has 5 entries, not 4");

  // Booleans pass as 1 and 0 within a 0..1 range; 2 is refused.
  const IntegerRange flag{0, 1};
  const auto flags = integer_column<std::uint8_t>(Json{{"default_left", {0, 1, true, false}}}, "default_left", 4, flag);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (std::vector<std::uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(integer_column<std::uint8_t>(Json{{"default_left", {2}}}, "default_left", 1, flag).error().display(),
            "model format error: `default_left` contains an invalid entry 2");

  // The full u32 range is accepted, and one past it is refused.
  const IntegerRange split{0, 4294967295LL};
  const auto splits =
      integer_column<std::uint32_t>(Json{{"split_indices", {0, 4294967295LL}}}, "split_indices", 2, split);
  ASSERT_TRUE(splits);
  EXPECT_EQ(*splits, (std::vector<std::uint32_t>{0, 4294967295u}));
  EXPECT_FALSE(integer_column<std::uint32_t>(Json{{"split_indices", {4294967296LL}}}, "split_indices", 1, split));
  // An excluded maximum, and the width limiting a wider range.
  EXPECT_FALSE(integer_column<std::int32_t>(Json{{"k", {5}}}, "k", 1, {0, 5, true}));
  EXPECT_TRUE(integer_column<std::int32_t>(Json{{"k", {4}}}, "k", 1, {0, 5, true}));
  EXPECT_EQ(integer_column<std::uint8_t>(Json{{"k", {256}}}, "k", 1, {0, 1000}).error().display(),
            "model format error: `k` contains an invalid entry 256");
}

// An absent key or a non-object document gives an empty vector, not an error; strings, booleans
// and -0.0 are accepted.
TEST(XgboostColumns, StrictNonnegativeIntegers) {
  EXPECT_EQ(strict_nonnegative_integer_array(Json::object(), "c"), std::vector<std::uint64_t>{});
  EXPECT_EQ(strict_nonnegative_integer_array(Json(nullptr), "c"), std::vector<std::uint64_t>{});
  EXPECT_EQ(strict_nonnegative_integer_array(Json{{"c", Json::array({0, "3", true, -0.0})}}, "c"),
            (std::vector<std::uint64_t>{0, 3, 1, 0}));
  // Every entry passes through an f64.
  EXPECT_EQ(strict_nonnegative_integer_array(Json{{"c", Json::array({std::uint64_t{9007199254740993}})}}, "c"),
            (std::vector<std::uint64_t>{9007199254740992}));
  // 2^64 as a double saturates to the u64 maximum.
  EXPECT_EQ(strict_nonnegative_integer_array(Json{{"c", Json::array({18446744073709551616.0})}}, "c"),
            (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}));
  struct Case {
    Json value;
    const char* message;
  };
  // 2^65 is refused, shown as the shortest text of that double; a non-array member is refused
  // outright.
  const Case cases[] = {
      {Json::array({-1}), "`c` contains an invalid integer -1"},
      {Json::array({1.5}), "`c` contains an invalid integer 1.5"},
      {Json::array({"inf"}), "`c` contains an invalid integer inf"},
      {Json::array({"nan"}), "`c` contains an invalid integer NaN"},
      {Json::array({36893488147419103232.0}), "`c` contains an invalid integer 36893488147419103000"},
      {Json::array({nullptr}), "`c` contains a non-numeric entry"},
      {Json("0"), "`c` is not an array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict_nonnegative_integer_array(Json{{"c", c.value}}, "c").error().display(),
              std::string("model format error: ") + c.message);
  }
}

}  // namespace
}  // namespace kelvara::model::xgboost
