/*
 * Special functions for the distributional objectives: log-gamma, digamma and trigamma (with ln x
 * or 1/x removed for accuracy at large x), the regularised incomplete gamma pair, a continued
 * fraction for the incomplete beta, erfc, the log normal CDF and the normal quantile.
 * `gamma_series` and `gamma_fraction` are the small-x and large-x forms shared by `gamma_pq`,
 * `erfc` and `ln_norm_cdf`. `gamma_log_prefactor` supplies their common factor x^a·e^−x/Γ(a).
 * `shape_gap` supplies t − 1 − ln t with little cancellation to that prefactor, to `gamma_temme`
 * and to the loss's gamma gradient.
 */
#include "objective/distributional/special.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace kelvara::objective::special {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
// The tiny value and its reciprocal keep continued-fraction denominators away from zero.
constexpr double kFpMin = 1e-300;
constexpr double kFpMinInv = 9.999999999999999e299;
constexpr double kEps = 1e-15;
// Iteration caps; the loops normally stop earlier on their 1e-15 tests.
constexpr int kSeriesTerms = 1000000;
constexpr int kFractionSteps = 999999;

// Lanczos approximation, g = 7, nine coefficients.
constexpr std::array<double, 9> kLanczos{0.9999999999998099,   676.5203681218851,    -1259.1392167224028,
                                         771.3234287776531,    -176.6150291621406,   12.507343278686905,
                                         -0.13857109526572012, 9.984369578019572e-6, 1.5056327351493116e-7};

// Temme's coefficient functions C0, C1, C2 as power series in η (DiDonato and
// Morris's d0, d1, d2); the values beyond the leading terms were derived exactly
// from Temme's recursion C_k = η⁻¹·C'_{k−1} + (−1)^k·g_k/(λ − 1).
constexpr std::array<double, 27> kTemme0{
    -0.3333333333333333,     0.08333333333333333,    -0.014814814814814815,   0.0011574074074074073,
    0.0003527336860670194,   -0.0001787551440329218, 3.919263178522438e-05,   -2.185448510679992e-06,
    -1.85406221071516e-06,   8.296711340953087e-07,  -1.7665952736826078e-07, 6.707853543401498e-09,
    1.0261809784240309e-08,  -4.382036018453353e-09, 9.14769958223679e-10,    -2.5514193994946248e-11,
    -5.830772132550426e-11,  2.4361948020667415e-11, -5.0276692801141755e-12, 1.1004392031956135e-13,
    3.371763262400985e-13,   -1.392388722418162e-13, 2.8534893807047445e-14,  -5.139111834242572e-16,
    -1.9752288294349442e-15, 8.099521156704561e-16,  -1.6522531216398162e-16};
constexpr std::array<double, 23> kTemme1{
    -0.001851851851851852,   -0.003472222222222222,   0.0026455026455026454,   -0.0009902263374485596,
    0.00020576131687242798,  -4.018775720164609e-07,  -1.8098550334489977e-05, 7.64916091608111e-06,
    -1.6120900894563446e-06, 4.647127802807434e-09,   1.378633446915721e-07,   -5.752545603517705e-08,
    1.1951628599778148e-08,  -1.7543241719747647e-11, -1.0091543710600413e-09, 4.162792991842583e-10,
    -8.56390702649298e-11,   6.067215101604758e-14,   7.1624989648114856e-12,  -2.933186643771437e-12,
    5.996696365683689e-13,   -2.1671786527323313e-16, -4.978339972369262e-14};
constexpr std::array<double, 19> kTemme2{
    0.004133597883597883,   -0.0026813271604938273,  0.0007716049382716049,   2.0093878600823047e-06,
    -0.0001073665322636516, 5.2923448829120125e-05,  -1.2760635188618728e-05, 3.423578734096138e-08,
    1.3721957309062934e-06, -6.298992138380055e-07,  1.4280614206064242e-07,  -2.0477098421990866e-10,
    -1.409252991086752e-08, 6.228974084922022e-09,   -1.3670488396617114e-09, 9.428356159014678e-13,
    1.2872252400089318e-10, -5.5645956134363323e-11, 1.197593554636698e-11};

// Acklam's rational approximation of the normal quantile.
constexpr std::array<double, 6> kAcklamA{-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                                         1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr std::array<double, 5> kAcklamB{-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                         6.680131188771972e+01, -1.328068155288572e+01};
constexpr std::array<double, 6> kAcklamC{-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                         -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr std::array<double, 4> kAcklamD{7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                         3.754408661907416e+00};

// Evaluates c[0] + c[1]·x + … from the highest coefficient down; for c = {1, 2, 3} and x = 2 it
// gives 3 → 8 → 17 = 1 + 4 + 12.
template <std::size_t N>
double horner(const std::array<double, N>& c, double x) {
  double acc = c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;) acc = acc * x + c[i];
  return acc;
}

// Σ x^n/(a(a+1)…(a+n)) from n = 0: the lower incomplete gamma series without its prefactor.
double gamma_series(double a, double x) {
  // Stops once a term drops below 1e-15 of the sum. For a = 1, x = 1 the terms 1, 1/2, 1/6, … sum
  // to e − 1, and the prefactor e^−1 makes P(1, 1) ≈ 0.632.
  double term = 1.0 / a;
  double sum = term;
  for (int n = 1; n <= kSeriesTerms; ++n) {
    term = term * x / (a + n);
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * kEps) break;
  }
  return sum;
}

// Continued fraction of the upper incomplete gamma function (modified Lentz).
double gamma_fraction(double a, double x) {
  // Converges for x ≥ a + 1, the only range where gamma_pq calls it; the caller multiplies by the
  // prefactor.
  double b = x + 1.0 - a;
  double c = kFpMinInv;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i <= kFractionSteps; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    d = std::fabs(d) < kFpMin ? kFpMinInv : 1.0 / d;
    c = b + an / c;
    if (std::fabs(c) < kFpMin) c = kFpMin;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kEps) break;
  }
  return h;
}

// The series of ½·ln((1 + d)/(1 − d)) − d, as d·Σ e^l/(2l + 1), e = d².
double gap_series(double c) {
  // (1 + d)/(1 − d) = 1 + c, so the result is c − ln(1 + c). The leading part c − 2d = 2e/(1 − d)
  // is formed exactly, so nothing cancels near c = 0. For c = 1: d = 1/3, giving 1/3 − 0.0265 ≈
  // 0.3069 = 1 − ln 2.
  const double d = c / (c + 2.0);
  const double e = d * d;
  double power = 1.0;
  double s = 0.0;
  for (int l = 1; l <= 20; ++l) {
    power *= e;
    s += power / (2 * l + 1);
    // For |c| up to 1 and c ≥ −0.5, e ≤ 1/9, so about 17 terms meet the 1e-15 test within the
    // 20-term cap.
    if (power <= 1e-15 * e) break;
  }
  return 2.0 * e / (1.0 - d) - 2.0 * d * s;
}

// The asymptotic series of ψ(x) − ln x; callers only use it for x ≥ 10.
double digamma_series(double x) {
  const double g = 1.0 / (x * x);
  return -1.0 / (2.0 * x) -
         g * (0.08333333333333333 -
              g * (0.008333333333333333 -
                   g * (0.003968253968253968 -
                        g * (0.004166666666666667 - g * (0.007575757575757576 - g * 0.021092796092796094)))));
}

// (1/x²)·(½ + (1/x)·(…)): ψ′(x) − 1/x for x >= 10.
double trigamma_tail(double x) {
  const double g = 1.0 / (x * x);
  const double inner = 0.16666666666666666 -
                       g * (0.03333333333333333 -
                            g * (0.023809523809523808 -
                                 g * (0.03333333333333333 -
                                      g * (0.07575757575757576 - g * (0.2531135531135531 - g * 1.1666666666666667)))));
  return g * (0.5 + (1.0 / x) * inner);
}

std::pair<double, double> gamma_pq(double a, double x) {
  // The result is the regularised pair (P, Q). A non-positive or NaN shape, or a NaN x, gives NaN;
  // x ≤ 0 gives (0, 1).
  if (!(a > 0.0) || std::isnan(x)) return {kNaN, kNaN};
  if (x <= 0.0) return {0.0, 1.0};
  if (x == kInf) return {1.0, 0.0};
  if (a >= 10000.0) return gamma_temme(a, x);
  // Each branch computes one tail directly and gets the other by subtraction; shapes of 10000 and
  // up use the uniform expansion instead.
  if (x < a + 1.0) {
    const double p = gamma_series(a, x) * std::exp(gamma_log_prefactor(a, x));
    return {p, 1.0 - p};
  }
  const double q = std::exp(gamma_log_prefactor(a, x)) * gamma_fraction(a, x);
  return {1.0 - q, q};
}

// A rational function in q = sqrt(−2 ln p) for the lower tail; the upper tail reuses it with 1 − p
// and a sign flip.
double acklam_tail(double q) {
  const auto& c = kAcklamC;
  const auto& d = kAcklamD;
  return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

}  // namespace

// The asymptotic correction lnΓ(x) − [(x − ½) ln x − x + ½ ln 2π] in powers of 1/x; used only for
// arguments of at least 10.
double stirling_series(double x) {
  const double g = 1.0 / (x * x);
  return (1.0 / x) * (0.08333333333333333 -
                      g * (0.002777777777777778 - g * (0.0007936507936507937 -
                                                       g * (0.0005952380952380953 -
                                                            g * (0.0008417508417508417 - g * 0.0019175269175269176)))));
}

double gamma_log_prefactor(double a, double x) {
  // Substituting the Stirling form of lnΓ(a) turns a ln x − x − lnΓ(a) into ½ ln a − a·(t − 1 − ln
  // t) − ½ ln 2π − stirling(a), with t = x/a. This avoids subtracting large, nearly equal terms.
  if (a >= 10.0) {
    const double gap = shape_gap(a, x).second;
    return 0.5 * std::log(a) - a * gap - kHalfLogTwoPi - stirling_series(a);
  }
  return a * std::log(x) - x - ln_gamma(a);
}

double digamma_minus_log(double x) {
  if (!(x > 0.0)) return kNaN;
  if (x >= 10.0) return digamma_series(x);
  double shift = 0.0;
  int k = 0;
  // The recurrence ψ(x) = ψ(x + k) − Σ 1/(x + i) shifts x to at least 10; for x = 1, k = 9 and y =
  // 10.
  for (; x + k < 10.0; ++k) shift += 1.0 / (x + k);
  const double y = x + k;
  const double psi = (std::log(y) + digamma_series(y)) - shift;
  return psi - std::log(x);
}

double trigamma(double x) {
  if (!(x > 0.0)) return kNaN;
  double sum = 0.0;
  int k = 0;
  // The same shift for ψ′: ψ′(x) = Σ 1/(x + i)² + ψ′(y), with ψ′(y) = 1/y + tail.
  for (; x + k < 10.0; ++k) sum += 1.0 / ((x + k) * (x + k));
  const double y = x + k;
  return sum + (1.0 / y + trigamma_tail(y));
}

double trigamma_minus_inv(double x) {
  if (!(x > 0.0)) return kNaN;
  // From 10 up the tail is returned directly, avoiding 1/x − 1/x cancellation.
  if (x >= 10.0) return trigamma_tail(x);
  return trigamma(x) - 1.0 / x;
}

double ln_gamma(double x) {
  // Negative arguments give NaN and 0 gives +inf.
  if (std::isnan(x) || x < 0.0) return kNaN;
  if (x == 0.0) return kInf;
  // Stirling's form would give inf − inf here.
  if (x == kInf) return kInf;
  // Reflection: lnΓ(x) = ln(π / sin πx) − lnΓ(1 − x), which moves x < 0.5 above 0.5.
  if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - ln_gamma(1.0 - x);
  if (x >= 10.0) return (x - 0.5) * std::log(x) - x + kHalfLogTwoPi + stirling_series(x);
  const double y = x - 1.0;
  // The approximation evaluates at y = x − 1 with t = y + g + ½.
  const double t = y + 7.5;
  double sum = kLanczos[1] / (y + 1.0);
  sum += kLanczos[0];
  for (int i = 2; i < 9; ++i) sum += kLanczos[i] / (y + i);
  return (y + 0.5) * std::log(t) + kHalfLogTwoPi - t + std::log(sum);
}

double ln_gamma_ratio(double a, double b) {
  if (a >= 10.0) {
    // Expands (a + b − ½) ln(a + b) − (a − ½) ln a − b as b ln(a + b) + (a − ½)·ln(1 + b/a) − b;
    // log1p keeps small b/a accurate.
    return stirling_series(a + b) - stirling_series(a) + (b * std::log(a + b) + (a - 0.5) * std::log1p(b / a) - b);
  }
  return ln_gamma(a + b) - ln_gamma(a);
}

std::pair<double, double> shape_gap(double a, double x) {
  // Returns c = (x − a)/a together with t − 1 − ln t, where t = x/a. The series covers c in [−0.5,
  // 1]; outside it the direct form loses little to cancellation. For a = 1, x = 2 the result is
  // (1, 0.3069).
  const double c = (x - a) / a;
  if (c >= -0.5 && c <= 1.0) return {c, gap_series(c)};
  const double t = x / a;
  if (t >= 0.5 && t <= 2.0) return {c, gap_series(t - 1.0)};
  return {c, (t - 1.0) - std::log(t)};
}

double gamma_p(double a, double x) { return gamma_pq(a, x).first; }
double gamma_q(double a, double x) { return gamma_pq(a, x).second; }

std::pair<double, double> gamma_temme(double a, double x) {
  const auto [c, gap] = shape_gap(a, x);
  // η takes the sign of c and has η²/2 equal to the gap. The correction r is added only for |η| <
  // 1, and both results are clamped to [0, 1].
  const double eta = std::copysign(std::sqrt(2.0 * gap), c);
  double r = 0.0;
  if (std::fabs(eta) < 1.0) {
    const double series = horner(kTemme0, eta) + horner(kTemme1, eta) / a + horner(kTemme2, eta) / (a * a);
    r = std::exp(-a * gap) / std::sqrt(6.283185307179586 * a) * series;
  }
  const double z = std::sqrt(a / 2.0) * eta;
  const double p = std::clamp(0.5 * erfc(-z) - r, 0.0, 1.0);
  const double q = std::clamp(0.5 * erfc(z) + r, 0.0, 1.0);
  return {p, q};
}

double beta_fraction(double a, double b, double x) {
  // Each loop runs an even and an odd step of the fraction, with guard replacing near-zero values
  // by 1e-300. The prefactor is left to the caller.
  auto guard = [](double v) { return std::fabs(v) < kFpMin ? kFpMin : v; };
  double c = 1.0;
  double d = 1.0 - (a + b) * x / (a + 1.0);
  d = std::fabs(d) < kFpMin ? kFpMinInv : 1.0 / d;
  double h = d;
  for (int m = 1; m <= kFractionSteps; ++m) {
    const int m2 = 2 * m;
    double aa = m * (b - m) * x / ((a - 1.0 + m2) * (a + m2));
    d = 1.0 / guard(1.0 + aa * d);
    c = guard(1.0 + aa / c);
    h *= d * c;
    aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1.0 + m2));
    d = 1.0 / guard(1.0 + aa * d);
    c = guard(1.0 + aa / c);
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kEps) break;
  }
  return h;
}

double erfc(double x) {
  if (std::isnan(x)) return kNaN;
  const double s = x * x;
  const bool upper = x >= 0.0;
  if (s == 0.0) return 1.0;
  if (s == kInf) return upper ? 0.0 : 2.0;
  // erfc(x) = Q(½, x²) for x ≥ 0 and 1 + P(½, x²) for x < 0. This is the incomplete-gamma
  // prefactor at a = ½ with s = x². So x = 0 gives 1 and ±inf gives 0 or 2.
  const double prefactor = std::exp(0.5 * std::log(s) - s - kLnGammaHalf);
  if (s < 1.5) {
    const double p = gamma_series(0.5, s) * prefactor;
    return upper ? 1.0 - p : 1.0 + p;
  }
  const double q = prefactor * gamma_fraction(0.5, s);
  return upper ? q : 2.0 - q;
}

double ln_norm_cdf(double x) {
  const double a = -x * 0.7071067811865476;
  const double b = a * a;
  // Unless a = −x/√2 is positive with a² ≥ 1.5 (x ≤ −√3), the plain formula is used. For x > 0,
  // log1p keeps Φ near 1 accurate.
  if (!(a > 0.0) || b < 1.5) {
    if (x > 0.0) return std::log1p(-0.5 * erfc(x * 0.7071067811865476));
    return std::log(0.5 * erfc(a));
  }
  if (b == kInf) return -kInf;
  const double h = gamma_fraction(0.5, b);
  // Deep in the lower tail the log of ½·Q(½, a²) is built from logs, so Φ is never formed and
  // cannot underflow; the last term is the log of the ½.
  return 0.5 * std::log(b) - b - kLnGammaHalf + std::log(h) - 0.6931471805599453;
}

double norm_ppf(double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return kNaN;
  if (p == 0.0) return -kInf;
  if (p == 1.0) return kInf;
  double x;
  // Three regions: lower tail below 0.02425, a central rational function in q = p − ½, and the
  // mirrored upper tail above 0.97575.
  if (p < 0.02425) {
    x = acklam_tail(std::sqrt(-2.0 * std::log(p)));
  } else if (p <= 0.97575) {
    const auto& a = kAcklamA;
    const auto& b = kAcklamB;
    const double q = p - 0.5;
    const double r = q * q;
    x = q * (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  } else {
    x = -acklam_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
  }
  // One Halley step on Φ(x) − p, comparing upper tails above the median.
  const double e = p > 0.5 ? (1.0 - p) - 0.5 * erfc(x * 0.7071067811865476) : 0.5 * erfc(-x * 0.7071067811865476) - p;
  // u = e/φ(x), and the step x − u/(1 + x·u/2) is Halley's correction for Φ(x) = p.
  const double u = e / std::exp(-kHalfLogTwoPi - x * x / 2.0);
  return x - u / (1.0 + x * u / 2.0);
}

}  // namespace kelvara::objective::special
