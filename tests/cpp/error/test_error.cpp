/*
 * Pins the exact display text of every error kind. It also pins the escaping of bytes that are not
 * valid UTF-8 and the fixed numeric values of Kind. in_dataset keeps the first dataset name and
 * leaves non-data errors unchanged, and errno values map to I/O kinds. Numbers are formatted
 * shortest-round-trip without exponents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "error/error.hpp"
#include "error/number.hpp"
#include "error/utf8.hpp"

namespace kelvara::error {
namespace {

// The optional parts appear only when set: the dataset name of InvalidData and the suggestion of
// UnknownName. Io shows its message bare, and Json omits its position when line and column are 0.
TEST(ErrorDisplay, EveryKind) {
  struct Case {
    KelvaraError error;
    const char* text;
  };
  const Case cases[] = {
      {DimensionMismatch{"labels", 3, 2}, "dimension mismatch: labels (expected 3, got 2)"},
      {InvalidParameter{"gamma", "must be >= 0, got -1"}, "invalid parameter `gamma`: must be >= 0, got -1"},
      {invalid_data("labels", "bad"), "invalid labels: bad"},
      {InvalidData{"labels", "bad", std::string("valid")}, "invalid labels in dataset `valid`: bad"},
      {IncompatibleModel{"predict", "3 features"}, "incompatible model for `predict`: 3 features"},
      {EmptyDataset{"no rows"}, "empty dataset: no rows"},
      {FeatureOutOfBounds{7, 3}, "feature index 7 out of bounds (num_features = 3)"},
      {UnknownName{"parameter", "max_dept", "max_depth"}, "unknown parameter `max_dept` (did you mean `max_depth`?)"},
      {UnknownName{"objective", "reg:foo", std::nullopt}, "unknown objective `reg:foo`"},
      {ParseError{4, "oops"}, "parse error at line 4: oops"},
      {model_format("truncated"), "model format error: truncated"},
      {GpuBackend{"none"}, "GPU backend error: none"},
      {Io{IoKind::Other, "disk on fire"}, "disk on fire"},
      {Json{"EOF while parsing", 1, 5}, "EOF while parsing at line 1 column 5"},
      {Json{"invalid type", 0, 0}, "invalid type"},
      {Diverged{"round 3 produced non-finite linear weights"},
       "training diverged: round 3 produced non-finite linear weights"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// Messages quote input bytes; what is not UTF-8 is escaped so every display
// text is valid UTF-8 (the binding turns it into a Python str).
TEST(ErrorDisplay, BytesOutsideUtf8AreEscaped) {
  // Valid multibyte sequences and an embedded NUL pass through; the NUL needs the length-taking
  // constructor. Each offending byte becomes \xNN in lowercase hex: overlong forms, surrogates,
  // code points above U+10FFFF, and truncated sequences. With a bad continuation byte only the
  // broken lead bytes are escaped, and the following x is kept.
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {std::string("nul \0 stays", 11), std::string("nul \0 stays", 11)},
      {"last read: '\"\xe9\"'", "last read: '\"\\xe9\"'"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},
      {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
      {"\xf4\x90\x80\x80 beyond U+10FFFF", "\\xf4\\x90\\x80\\x80 beyond U+10FFFF"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"\xe2\x82x bad continuation", "\\xe2\\x82x bad continuation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_invalid_utf8(c.text), c.escaped) << c.text;
    // Error constructors apply the same escaping to their message.
    EXPECT_EQ(model_format(c.text).display(), "model format error: " + c.escaped);
  }
}

// The numeric values of Kind are fixed, so reordering its enumerators fails here.
TEST(ErrorDisplay, KindsAreNumberedInOrder) {
  EXPECT_EQ(KelvaraError(DimensionMismatch{"x", 1, 2}).kind(), Kind::DimensionMismatch);
  EXPECT_EQ(static_cast<int>(KelvaraError(Json{"x", 0, 0}).kind()), 11);
  EXPECT_EQ(static_cast<int>(KelvaraError(MalformedModel{"x"}).kind()), 8);
}

// A second in_dataset does not overwrite the dataset name that is already there.
TEST(InDataset, InnermostNamingWins) {
  auto once = in_dataset(invalid_data("labels", "bad"), "train");
  auto twice = in_dataset(once, "valid");
  EXPECT_EQ(twice.display(), "invalid labels in dataset `train`: bad");
  auto param = in_dataset(invalid_parameter("eta", "must be > 0, got 0"), "train");
  EXPECT_EQ(param.display(), "invalid parameter `eta`: must be > 0, got 0");
}

TEST(InDataset, ErrnoKinds) {
  EXPECT_EQ(std::get<Io>(from_errno(ENOENT).repr()).kind, IoKind::NotFound);
  EXPECT_EQ(std::get<Io>(from_errno(EACCES).repr()).kind, IoKind::PermissionDenied);
  // errno values without their own kind fall back to Other.
  EXPECT_EQ(std::get<Io>(from_errno(EIO).repr()).kind, IoKind::Other);
}

TEST(NumberFormat, ShortestRoundTripWithoutExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {3.0, "3"},
      {-1.0, "-1"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {2.5, "2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {7.006492321624085e-46, "0.0000000000000000000000000000000000000000000007006492321624085"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
  // A float prints its own shortest digits, so 0.1f gives 0.1 and not the digits of its double
  // widening.
  EXPECT_EQ(format_number(0.1f), "0.1");
  EXPECT_EQ(format_number(1e38), "100000000000000000000000000000000000000");
}

}  // namespace
}  // namespace kelvara::error
