// The conformal rank rule and the directed roundings of scores and bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "conformal/quantile.hpp"
#include "conformal/rounding.hpp"

namespace kelvara::conformal {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();

double quantile_of(std::vector<double> scores, double alpha) { return conformal_quantile(scores, alpha); }

TEST(ConformalQuantile, FiniteSampleRank) {
  struct Case {
    std::vector<double> scores;
    double alpha;
    double expected;
  };
  const std::vector<double> nine{0.3, 0.9, 0.1, 0.5, 0.7, 0.2, 0.8, 0.4, 0.6};
  const Case cases[] = {
      {nine, 0.1, 0.9},                                  // l = 1: the largest
      {{0.3, 0.9, 0.1, 0.5, 0.7, 0.2, 0.8, 0.4}, 0.1, kInf},  // 8 rows: l = 0
      {{3.0, 1.0, 2.0}, 0.5, 2.0},                       // l = 2: second smallest
      {{2.0, 2.0, 1.0, 2.0}, 0.4, 2.0},                  // ties: l = 2, rank 3
      {{5.0}, 0.5, 5.0},                                 // one row, l = 1
      {{5.0}, 0.49, kInf},                               // one row, l = 0
      {{}, 0.5, kInf},                                   // no scores
      {{4.0, -1.0}, 0.999, -1.0},                        // l = n: the smallest
      {{4.0, -1.0}, std::nextafter(1.0, 0.0), -1.0},     // alpha (n + 1) rounds to n + 1
      {nine, std::nextafter(0.1, 0.0), kInf},            // just below 1 / (n + 1)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quantile_of(c.scores, c.alpha), c.expected) << c.scores.size() << " " << c.alpha;
  }
}

TEST(ConformalQuantile, RankIsTheCeilingOfOneMinusAlphaTimesNPlusOne) {
  // Every score distinct and equal to its rank, so the result is the rank. (The
  // rank comes from floor(alpha (n + 1)) in f64, so alphas whose product rounds
  // onto an integer, such as 1/3 x 9, may differ by one from the exact ceiling.)
  for (std::size_t n = 1; n <= 40; ++n) {
    std::vector<double> scores(n);
    for (std::size_t i = 0; i < n; ++i) scores[i] = static_cast<double>(n - i);
    for (const double alpha : {0.01, 0.05, 0.1, 0.2, 0.25, 0.5, 0.75, 0.9, 0.99}) {
      const double rank = std::ceil((1.0 - alpha) * static_cast<double>(n + 1));
      const double expected = rank > static_cast<double>(n) ? kInf : rank;
      EXPECT_EQ(quantile_of(scores, alpha), expected) << n << " " << alpha;
    }
  }
}

TEST(ConformalQuantile, SelectsUnderTheTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // -0.0 sorts below +0.0: the second smallest of {+0, -0, 1} is +0.
  const double zero = quantile_of({0.0, -0.0, 1.0}, 0.5);
  EXPECT_EQ(zero, 0.0);
  EXPECT_FALSE(std::signbit(zero));
  // A positive NaN is above +infinity, a negative NaN below -infinity.
  EXPECT_TRUE(std::isnan(quantile_of({nan, kInf, 1.0}, 0.25)));
  EXPECT_EQ(quantile_of({nan, kInf, 1.0}, 0.5), kInf);
  const double low = quantile_of({-kInf, 0.0, -nan}, 0.75);
  EXPECT_TRUE(std::isnan(low) && std::signbit(low));
  EXPECT_EQ(quantile_of({-kInf, 0.0, -nan}, 0.5), -kInf);
}

TEST(ConformalRounding, ScoresAreNeverBelowTheExactDifference) {
  const float big = std::ldexp(1.0f, 100);
  const float tiny = std::ldexp(1.0f, -100);
  // 2^100 + 2^-100 rounds down to 2^100 in f64; the score moves up one ulp.
  EXPECT_EQ(absolute_score(big, -tiny), std::nextafter(std::ldexp(1.0, 100), kInf));
  // 2^100 - 2^-100 rounds up already and stays.
  EXPECT_EQ(absolute_score(big, tiny), std::ldexp(1.0, 100));
  EXPECT_EQ(absolute_score(1.5f, 1.0f), 0.5);
  EXPECT_EQ(absolute_score(1.0f, 1.5f), 0.5);
  EXPECT_EQ(difference_up(kInf, 1.0), kInf);
  EXPECT_TRUE(std::isnan(difference_up(kInf, kInf)));
  // Band scores are negative inside the band.
  EXPECT_EQ(band_score(1.0f, 0.0f, 2.0f), -1.0);
  EXPECT_EQ(band_score(2.5f, 0.0f, 2.0f), 0.5);
  EXPECT_EQ(band_score(-0.5f, 0.0f, 2.0f), 0.5);
  EXPECT_EQ(band_score(-tiny, big, big), std::nextafter(std::ldexp(1.0, 100), kInf));
}

TEST(ConformalRounding, BoundsRoundOutward) {
  // 1.0 -/+ 0.1 in f64: the largest f32 not above, the smallest not below.
  const double lo = 1.0 - 0.1;
  const double hi = 0.1 + 1.0;
  const float l = lower_bound_f32(lo);
  const float h = upper_bound_f32(hi);
  EXPECT_LE(static_cast<double>(l), lo);
  EXPECT_GT(static_cast<double>(std::nextafter(l, kInfF)), lo);
  EXPECT_GE(static_cast<double>(h), hi);
  EXPECT_LT(static_cast<double>(std::nextafter(h, -kInfF)), hi);
  // Exact values stay; zero moves to the smallest subnormal of the needed sign.
  EXPECT_EQ(lower_bound_f32(0.5), 0.5f);
  EXPECT_EQ(upper_bound_f32(0.5), 0.5f);
  const float sub = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(lower_bound_f32(-1e-300), -sub);
  EXPECT_EQ(upper_bound_f32(1e-300), sub);
  EXPECT_EQ(lower_bound_f32(1e-300), 0.0f);
  // Beyond the f32 range: the bound stays on its side.
  EXPECT_EQ(lower_bound_f32(1e39), std::numeric_limits<float>::max());
  EXPECT_EQ(upper_bound_f32(1e39), kInfF);
  EXPECT_EQ(lower_bound_f32(-kInf), -kInfF);
  EXPECT_EQ(upper_bound_f32(kInf), kInfF);
  EXPECT_TRUE(std::isnan(lower_bound_f32(std::nan(""))));
}

}  // namespace
}  // namespace kelvara::conformal
