/*
 * Fixes the display text of every error kind, the numeric value of two kinds, and how in_dataset
 * attaches a dataset name. It also checks the mapping of errno values to I/O kinds and the
 * exponent-free text format_number gives to doubles and a float.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error/error.hpp"
#include "error/number.hpp"

namespace kelvara::error {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ErrorDisplay, KindsAreNumberedInOrder) {
  EXPECT_EQ(KelvaraError(DimensionMismatch{"x", 1, 2}).kind(), Kind::DimensionMismatch);
  // The kind numbers are fixed positions in the enumeration; these two pin the order.
  EXPECT_EQ(static_cast<int>(KelvaraError(Json{"x", 0, 0}).kind()), 11);
  EXPECT_EQ(static_cast<int>(KelvaraError(MalformedModel{"x"}).kind()), 8);
}

// Only the first dataset name sticks: naming the error again with "valid" keeps "train". A
// parameter error is left unchanged by in_dataset.
TEST(InDataset, InnermostNamingWins) {
  auto once = in_dataset(invalid_data("labels", "bad"), "train");
  auto twice = in_dataset(once, "valid");
  EXPECT_EQ(twice.display(), "invalid labels in dataset `train`: bad");
  auto param = in_dataset(invalid_parameter("eta", "must be > 0, got 0"), "train");
  EXPECT_EQ(param.display(), "invalid parameter `eta`: must be > 0, got 0");
}

// ENOENT and EACCES map to their own kinds; any other errno tested, here EIO, falls to Other.
TEST(InDataset, ErrnoKinds) {
  EXPECT_EQ(std::get<Io>(from_errno(ENOENT).repr()).kind, IoKind::NotFound);
  EXPECT_EQ(std::get<Io>(from_errno(EACCES).repr()).kind, IoKind::PermissionDenied);
  EXPECT_EQ(std::get<Io>(from_errno(EIO).repr()).kind, IoKind::Other);
}

// NaN prints as "NaN" whatever its sign, while infinities and zero keep theirs. Very large and
// very small values are written out in full digits instead of exponent form.
TEST(NumberFormat, ShortestRoundTripWithoutExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {std::nan(""), "NaN"},   {-std::nan(""), "NaN"}, {inf, "inf"},           {-inf, "-inf"},
      {3.0, "3"},              {-1.0, "-1"},           {0.1, "0.1"},           {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"}, {2.5, "2.5"},  {0.0, "0"},             {-0.0, "-0"},
      {7.006492321624085e-46, "0.0000000000000000000000000000000000000000000007006492321624085"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
  // A float argument prints as 0.1, not as the longer digits of the float widened to double.
  EXPECT_EQ(format_number(0.1f), "0.1");
  EXPECT_EQ(format_number(1e38), "100000000000000000000000000000000000000");
}

}  // namespace
}  // namespace kelvara::error
