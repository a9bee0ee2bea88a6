// Special functions against reference values from mpmath (50 digits),
// cross-checked against SciPy and the Python standard library when generated
// (tests/tools/special_references.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "objective/distributional/family.hpp"
#include "objective/distributional/special.hpp"

namespace kelvara::objective {
namespace {

// Shared by the edge-case checks below for poles, open tails and rejected inputs.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
#include "special_references.inc"

using namespace special;

// Far in the tails exp(−x²) carries the rounding of its argument: about x²·ε relative.
double tail_rel(double x) { return 4e-16 * std::max(x * x, 50.0); }

// |got − want| <= rel·|want| + abs, with matching infinities.
::testing::AssertionResult close(double got, double want, double rel, double abs = 0.0) {
  // When got and want are the same infinity, got − want is NaN and the bound below would fail, so
  // equal infinities pass here first.
  if (std::isinf(want) && got == want) return ::testing::AssertionSuccess();
  // The absolute term keeps the bound usable where want is at or near 0: with rel 1e-14 and abs
  // 1e-15, a want of 0 accepts any got within 1e-15.
  if (std::fabs(got - want) <= rel * std::fabs(want) + abs) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", want " << want << " (rel error "
                                       << std::fabs(got - want) / std::fabs(want) << ")";
}

TEST(SpecialFunctions, LnGammaAgainstReferences) {
  // The 1e-15 absolute slack covers the zeros of ln Γ at 1 and 2, where a relative bound alone
  // would demand an exact 0.
  for (const auto& c : kLnGamma) EXPECT_TRUE(close(ln_gamma(c.x), c.want, 1e-14, 1e-15)) << "x = " << c.x;
  EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-15);
  EXPECT_NEAR(ln_gamma(2.0), 0.0, 1e-15);
  // At 0 the answer is +inf, but at the negative integer −1 it is NaN, so the two cases are told
  // apart.
  EXPECT_EQ(ln_gamma(0.0), kInf);
  EXPECT_EQ(ln_gamma(kInf), kInf);
  EXPECT_TRUE(std::isnan(ln_gamma(-1.0)));
  EXPECT_TRUE(std::isnan(ln_gamma(kNaN)));
  // Below one half the reflection formula answers.
  EXPECT_TRUE(close(ln_gamma(0.25), 1.2880225246980774, 1e-15));
  for (const auto& c : kLnGammaRatio) {
    EXPECT_TRUE(close(ln_gamma_ratio(c.a, c.b), c.want, 1e-13, 1e-15)) << c.a << ", " << c.b;
  }
}

TEST(SpecialFunctions, StirlingSeriesIsTheTailOfLnGamma) {
  for (double x : {10.0, 13.3, 100.0}) {
    // The tail is ln Γ minus the leading Stirling terms, and the 1e-10 bound reflects that
    // subtraction: at x = 100, ln Γ ≈ 359 carries about 8e-14 of rounding against a tail near
    // 1/(12x) ≈ 8.3e-4, a relative error of about 1e-10.
    const double tail = ln_gamma(x) - ((x - 0.5) * std::log(x) - x + kHalfLogTwoPi);
    EXPECT_TRUE(close(stirling_series(x), tail, 1e-10)) << x;
  }
  // ln(x^a e^-x / Γ(a)) both ways round the a = 10 switch.
  for (double a : {9.0, 10.0, 40.0}) {
    // x = 1.3a keeps x past a for each shape, and a = 9, 10 and 40 sit below, at and above the
    // switch.
    const double x = 1.3 * a;
    EXPECT_TRUE(close(gamma_log_prefactor(a, x), a * std::log(x) - x - ln_gamma(a), 1e-12)) << a;
  }
}

TEST(SpecialFunctions, ShapeGap) {
  EXPECT_EQ(shape_gap(7.0, 7.0), std::make_pair(0.0, 0.0));
  // With shapes 10 and 30, t = 3, so c = t − 1 = 2 and the gap is 2 − ln 3.
  const auto [c, gap] = shape_gap(10.0, 30.0);
  EXPECT_EQ(c, 2.0);
  EXPECT_TRUE(close(gap, 2.0 - std::log(3.0), 1e-15));
  // Near t = 1 the series keeps the relative precision that t − 1 − ln t loses.
  const double c1 = shape_gap(1e6, 1e6 + 1.0).first;
  // The Taylor series of c − ln(1 + c) in Horner form, c²/2 − c³/3 + c⁴/4 − c⁵/5; here c = 1e-6,
  // so the gap is about 5e-13.
  const double series = c1 * c1 * (0.5 - c1 * (1.0 / 3.0 - c1 * (0.25 - c1 / 5.0)));
  EXPECT_TRUE(close(shape_gap(1e6, 1e6 + 1.0).second, series, 1e-14));
  // t = 0.5 gives a negative c of −0.5, while the gap, −0.5 − ln 0.5 ≈ 0.19, stays positive.
  EXPECT_TRUE(close(shape_gap(2.0, 1.0).second, -0.5 - std::log(0.5), 1e-15));
}

TEST(SpecialFunctions, IncompleteGammaAgainstReferences) {
  for (const auto& c : kGammaPQ) {
    // Each function is accurate relative to its own size; its complement only absolutely.
    EXPECT_TRUE(close(gamma_p(c.a, c.x), c.p, 1e-12, 1e-15)) << "P(" << c.a << ", " << c.x << ")";
    EXPECT_TRUE(close(gamma_q(c.a, c.x), c.q, 1e-12, 1e-15)) << "Q(" << c.a << ", " << c.x << ")";
  }
}

TEST(SpecialFunctions, IncompleteGammaTailsRelative) {
  // Small values are accurate relative to themselves on the side that computes them.
  for (const auto& c : kGammaPQ) {
    if (c.a >= 10000.0) continue;  // Temme's expansion keeps three terms: absolute accuracy only
    // P is checked on the x < a + 1 side and Q on the other; the p > 0 and q > 0 tests skip
    // references that underflowed, where a relative bound means nothing.
    if (c.p > 0 && c.p < 1e-3 && c.x < c.a + 1.0)
      EXPECT_TRUE(close(gamma_p(c.a, c.x), c.p, 1e-12)) << c.a << " " << c.x;
    if (c.q > 0 && c.q < 1e-3 && c.x >= c.a + 1.0)
      EXPECT_TRUE(close(gamma_q(c.a, c.x), c.q, 1e-12)) << c.a << " " << c.x;
  }
}

TEST(SpecialFunctions, IncompleteGammaEdges) {
  // For a = 1, P(1, x) = 1 − e^−x, which expm1 keeps accurate to the last digits even at x = 0.1.
  for (double x : {0.1, 1.0, 2.0, 7.5}) EXPECT_TRUE(close(gamma_p(1.0, x), -std::expm1(-x), 1e-14)) << x;
  EXPECT_EQ(gamma_p(3.0, 0.0), 0.0);
  EXPECT_EQ(gamma_q(3.0, 0.0), 1.0);
  // A negative x gives the same 0 as x = 0.
  EXPECT_EQ(gamma_p(3.0, -1.0), 0.0);
  EXPECT_EQ(gamma_p(3.0, kInf), 1.0);
  EXPECT_EQ(gamma_q(3.0, kInf), 0.0);
  // A shape at or below 0 gives NaN, for P and Q alike.
  EXPECT_TRUE(std::isnan(gamma_p(0.0, 1.0)));
  EXPECT_TRUE(std::isnan(gamma_q(-2.0, 1.0)));
  EXPECT_TRUE(std::isnan(gamma_p(2.0, kNaN)));
  EXPECT_TRUE(std::isnan(gamma_p(kNaN, 2.0)));
  // Temme's expansion at η = 0: R = −C0(0)/√(2π·a) to leading order.
  EXPECT_NEAR(gamma_p(20000.0, 20000.0), 0.5009403, 1e-7);
  // The two halves of the expansion add to 1 within 1e-15.
  EXPECT_NEAR(gamma_p(20000.0, 20000.0) + gamma_q(20000.0, 20000.0), 1.0, 1e-15);
  // At this a, gamma_p and gamma_q give exactly the pair that gamma_temme returns.
  const auto [p, q] = gamma_temme(20000.0, 20000.0);
  EXPECT_EQ(p, gamma_p(20000.0, 20000.0));
  EXPECT_EQ(q, gamma_q(20000.0, 20000.0));
}

TEST(SpecialFunctions, IncompleteBetaThroughTheContinuedFraction) {
  for (const auto& c : kIncBeta) {
    // front is x^a (1 − x)^b / B(a, b), built in logs with log1p for ln(1 − x); dividing by a and
    // multiplying by the fraction gives I_x(a, b).
    const double front =
        std::exp(c.a * std::log(c.x) + c.b * std::log1p(-c.x) + ln_gamma(c.a + c.b) - ln_gamma(c.a) - ln_gamma(c.b));
    EXPECT_TRUE(close(front * beta_fraction(c.a, c.b, c.x) / c.a, c.want, 1e-11)) << c.a << " " << c.b << " " << c.x;
  }
}

TEST(SpecialFunctions, ErfcAgainstReferences) {
  // tail_rel floors at x² = 50, giving a bound of 2e-14 up to x ≈ 7.07, then 4e-14 at x = 10.
  for (const auto& c : kErfc) EXPECT_TRUE(close(erfc(c.x), c.want, tail_rel(c.x))) << "x = " << c.x;
  EXPECT_EQ(erfc(0.0), 1.0);
  EXPECT_EQ(erfc(-0.0), 1.0);
  EXPECT_EQ(erfc(-kInf), 2.0);
  EXPECT_EQ(erfc(kInf), 0.0);
  EXPECT_NEAR(erfc(1.0), 0.157299207, 1e-9);
  EXPECT_TRUE(std::isnan(erfc(kNaN)));
  // Into the subnormal range and beyond.
  EXPECT_GT(erfc(26.5), 0.0);
  // At 40 the value lies below the smallest subnormal double, so it is exactly 0.
  EXPECT_EQ(erfc(40.0), 0.0);
}

TEST(SpecialFunctions, LnNormCdfAgainstReferences) {
  for (const auto& c : kLnNormCdf)
    EXPECT_TRUE(close(ln_norm_cdf(c.x), c.want, tail_rel(c.x / 1.4142135623730951))) << "x = " << c.x;
  EXPECT_TRUE(close(ln_norm_cdf(0.0), std::log(0.5), 1e-16));
  EXPECT_TRUE(std::isfinite(ln_norm_cdf(-40.0)));
  // ln Φ(−40) ≈ −40²/2 − ln 40 − ln √(2π) = −800 − 3.69 − 0.92 ≈ −804.6, while Φ(−40) itself is
  // below the double range, so a finite answer needs the log form.
  EXPECT_NEAR(ln_norm_cdf(-40.0), -804.6, 0.05);
  EXPECT_EQ(ln_norm_cdf(-kInf), -kInf);
  EXPECT_EQ(ln_norm_cdf(kInf), 0.0);
  EXPECT_TRUE(std::isnan(ln_norm_cdf(kNaN)));
}

TEST(SpecialFunctions, NormPpfAgainstReferences) {
  for (const auto& c : kNormPpf) EXPECT_TRUE(close(norm_ppf(c.p), c.want, 1e-14, 1e-15)) << "p = " << c.p;
  EXPECT_EQ(norm_ppf(0.5), 0.0);
  EXPECT_NEAR(norm_ppf(0.975), 1.959963985, 1e-9);
  // p = 1e-300 is still a normal double and must map to a finite quantile.
  EXPECT_TRUE(std::isfinite(norm_ppf(1e-300)));
  EXPECT_EQ(norm_ppf(0.0), -kInf);
  EXPECT_EQ(norm_ppf(1.0), kInf);
  // Probabilities outside [0, 1] and NaN give NaN, unlike the ±inf at the two ends.
  for (double p : {1.5, -0.1, kNaN}) EXPECT_TRUE(std::isnan(norm_ppf(p))) << p;
}

TEST(SpecialFunctions, PolygammaAgainstReferences) {
  for (const auto& c : kPolygamma) {
    EXPECT_TRUE(close(digamma_minus_log(c.x), c.digamma_minus_log, 1e-13)) << c.x;
    EXPECT_TRUE(close(trigamma(c.x), c.trigamma, 1e-13)) << c.x;
    EXPECT_TRUE(close(trigamma_minus_inv(c.x), c.trigamma_minus_inv, 1e-12)) << c.x;
  }
  // At 0, at a negative argument and at NaN, all three functions answer NaN.
  for (double x : {0.0, -1.0, kNaN}) {
    EXPECT_TRUE(std::isnan(digamma_minus_log(x)));
    EXPECT_TRUE(std::isnan(trigamma(x)));
    EXPECT_TRUE(std::isnan(trigamma_minus_inv(x)));
  }
}

}  // namespace
}  // namespace kelvara::objective
