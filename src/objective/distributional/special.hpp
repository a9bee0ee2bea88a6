// Double-precision special functions of the distribution families: log-gamma,
// the regularised incomplete gamma functions, the incomplete-beta continued
// fraction, erfc, log of the normal cdf and the normal quantile. All are pure,
// allocate nothing and never fail: invalid arguments give NaN.
#pragma once

#include <utility>

namespace kelvara::objective::special {

inline constexpr double kHalfLogTwoPi = 0.9189385332046728;
// ln Γ(1/2), correctly rounded.
inline constexpr double kLnGammaHalf = 0.5723649429247001;

// ln Γ(x) − ((x − ½)·ln x − x + ½·ln(2π)): the tail of Stirling's series.
double stirling_series(double x);
// ln(x^a·e^(−x)/Γ(a)).
double gamma_log_prefactor(double a, double x);
// ψ(x) − ln x; NaN for x <= 0.
double digamma_minus_log(double x);
// ψ′(x); NaN for x <= 0.
double trigamma(double x);
// ψ′(x) − 1/x, without cancellation for large x; NaN for x <= 0.
double trigamma_minus_inv(double x);

double ln_gamma(double x);
// ln Γ(a + b) − ln Γ(a).
double ln_gamma_ratio(double a, double b);
// (c, gap): c = (x − a)/a and gap = t − 1 − ln t for t = x/a, accurate near t = 1.
std::pair<double, double> shape_gap(double a, double x);
// Regularised lower and upper incomplete gamma functions.
double gamma_p(double a, double x);
double gamma_q(double a, double x);
// (P, Q) by Temme's uniform expansion; the route for a >= 10000.
std::pair<double, double> gamma_temme(double a, double x);
// Continued fraction of the regularised incomplete beta function I_x(a, b).
double beta_fraction(double a, double b, double x);
double erfc(double x);
// ln Φ(x), finite far into the lower tail.
double ln_norm_cdf(double x);
// Φ⁻¹(p).
double norm_ppf(double p);

}  // namespace kelvara::objective::special
