// The four-lane exponential: its formula step by step, its accuracy, and its guard;
// and the exponentiating transform's routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "simd/gradient.hpp"
#include "simd/vec4.hpp"
#include "simd_test_support.hpp"

namespace kelvara::simd {
namespace {

using testing::exp_model;
using testing::ulps;

TEST(ExpF32x4, FollowsTheStepsBitForBitAndStaysWithinTwoUlps) {
  // Every 1/1024 step over the whole guarded range, plus the range ends and points
  // where x * log2(e) sits half way between integers (ties of the rounding).
  std::vector<float> xs;
  for (int i = -80 * 1024; i <= 80 * 1024; ++i) xs.push_back(static_cast<float>(i) / 1024.0f);
  for (float x : {-80.0f, 80.0f, -0.0f, 1e-30f, -1e-30f, 0.5f / 1.442695f, 2.5f / 1.442695f, -3.5f / 1.442695f})
    xs.push_back(x);
  while (xs.size() % 4) xs.push_back(0.0f);
  std::int64_t worst = 0;
  for (std::size_t i = 0; i < xs.size(); i += 4) {
    const f32x4 x = load4(xs.data() + i);
    ASSERT_TRUE(exp_in_range(x));
    const f32x4 e = exp_f32x4(x);
    for (int lane = 0; lane < 4; ++lane) {
      const float xv = xs[i + lane];
      ASSERT_EQ(std::bit_cast<std::uint32_t>(e[lane]), std::bit_cast<std::uint32_t>(exp_model(xv))) << xv;
      ASSERT_TRUE(std::isnormal(e[lane])) << xv;
      const float exact = static_cast<float>(std::exp(static_cast<double>(xv)));
      worst = std::max(worst, ulps(e[lane], exact));
    }
  }
  EXPECT_LE(worst, 2);
}

TEST(ExpF32x4, GuardRejectsTheWholeGroup) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    f32x4 x;
    bool in_range;
  };
  const Case cases[] = {
      {{80.0f, -80.0f, 0.0f, 1.0f}, true},
      {{0.0f, 0.0f, std::nextafter(80.0f, 100.0f), 0.0f}, false},
      {{0.0f, -81.0f, 0.0f, 0.0f}, false},
      {{nan, 0.0f, 0.0f, 0.0f}, false},
      {{0.0f, 0.0f, 0.0f, std::numeric_limits<float>::infinity()}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(exp_in_range(c.x), c.in_range);
}

TEST(ExpInPlace, RoutesGroupsByTheGuard) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Group 1 holds 81 (expf for all four), group 2 NaN, group 0 and 3 the polynomial,
  // and the last two values expf; 89 overflows to +inf with no clamp.
  std::vector<float> in = {0.3f, -2.0f, 5.5f,  79.0f, 81.0f, 0.3f, -2.0f,  5.5f,  1.0f,
                           nan,  0.25f, -7.0f, 0.3f,  -2.0f, 5.5f, -60.0f, 89.0f, 0.3f};
  std::vector<float> v = in;
  exp_in_place(v);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const bool polynomial = (i < 4) || (i >= 12 && i < 16);
    const float want = polynomial ? exp_model(in[i]) : std::exp(in[i]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(v[i]));
    } else {
      EXPECT_EQ(v[i], want) << i;
    }
    if (std::isfinite(want)) {
      EXPECT_LE(ulps(v[i], static_cast<float>(std::exp(double(in[i])))), 2) << i;
    }
  }
  EXPECT_EQ(v[16], std::numeric_limits<float>::infinity());

  // Over many groups the two routes are told apart by their last bits.
  auto many = testing::uniform(4001, -85.0f, 85.0f, 9);
  auto out = many;
  exp_in_place(out);
  std::size_t differ = 0;
  for (std::size_t g = 0; g < many.size(); g += 4) {
    bool pass = g + 4 <= many.size();
    for (std::size_t i = g; i < g + 4 && pass; ++i) pass = std::fabs(many[i]) <= 80.0f;
    for (std::size_t i = g; i < std::min(g + 4, many.size()); ++i) {
      const float want = pass ? exp_model(many[i]) : std::exp(many[i]);
      ASSERT_EQ(out[i], want) << i;
      differ += want != std::exp(many[i]);
    }
  }
  EXPECT_GT(differ, 0u);

  // Below 16 values every value goes through expf.
  std::vector<float> short_in = {0.3f, -2.0f, 5.5f, 79.0f, 0.1f, 0.2f, 0.3f, 0.4f};
  std::vector<float> s = short_in;
  exp_in_place(s);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], std::exp(short_in[i]));
}

}  // namespace
}  // namespace kelvara::simd
