/*
 * Tests the parameter checks `non_negative`, `unit` and `narrows`: which values pass, and the
 * exact refusal text, which prints the offending value in plain decimal digits rather than in
 * exponent form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "check/check.hpp"

namespace kelvara::check {
namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

std::string message_of(const Status& s) { return s ? "" : s.error().display(); }

TEST(NonNegative, BitLevelRules) {
  // -0.0 compares equal to 0, so it passes like +0.0.
  EXPECT_TRUE(non_negative("gamma", -0.0));
  EXPECT_TRUE(non_negative("gamma", 0.0));
  EXPECT_TRUE(non_negative("gamma", 5.0));
  EXPECT_EQ(message_of(non_negative("gamma", inf)), "invalid parameter `gamma`: must be >= 0, got inf");
  // Even a tiny negative is refused with no tolerance, and the message spells out all 299 zeros
  // after the point.
  EXPECT_EQ(message_of(non_negative("gamma", -1e-300)), "invalid parameter `gamma`: must be >= 0, got "
                                                        "-0." +
                                                            std::string(299, '0') + "1");
  EXPECT_FALSE(non_negative("gamma", nan));
  EXPECT_FALSE(non_negative("gamma", -inf));
}

TEST(Unit, Bounds) {
  EXPECT_TRUE(unit("subsample", 1.0));
  EXPECT_TRUE(unit("subsample", -0.0));
  // The smallest double above 1 is refused, and it prints with enough digits to tell it from 1.
  EXPECT_EQ(message_of(unit("subsample", std::nextafter(1.0, 2.0))),
            "invalid parameter `subsample`: must be in [0, 1], got 1.0000000000000002");
  EXPECT_EQ(message_of(unit("subsample", nan)), "invalid parameter `subsample`: must be in [0, 1], got NaN");
  EXPECT_FALSE(unit("subsample", -0.5));
}

TEST(Narrows, PositiveAndFiniteInF32) {
  // 1e-45 rounds to the smallest float subnormal, about 1.4e-45, so it stays positive as a float.
  EXPECT_TRUE(narrows("eta", true, 1e-45));
  // 7.006492321624085e-46 is exactly half the smallest float subnormal; ties-to-even rounds it to
  // 0, so it fails only when positivity is required.
  EXPECT_EQ(message_of(narrows("eta", true, 7.006492321624085e-46)),
            "invalid parameter `eta`: must stay positive and finite as a 32-bit float, got "
            "0.0000000000000000000000000000000000000000000007006492321624085");
  EXPECT_FALSE(narrows("eta", true, -1.0));
  EXPECT_TRUE(narrows("eta", false, 7.006492321624085e-46));
  // 3.4028235677973366e38 is the midpoint between FLT_MAX and 2^128; ties-to-even rounds it to
  // infinity, while the double just below rounds to FLT_MAX.
  EXPECT_FALSE(narrows("eta", false, 3.4028235677973366e38));
  EXPECT_TRUE(narrows("eta", false, 3.4028235677973362e38));
  EXPECT_EQ(message_of(narrows("eta", false, nan)),
            "invalid parameter `eta`: must stay finite as a 32-bit float, got NaN");
}

}  // namespace
}  // namespace kelvara::check
