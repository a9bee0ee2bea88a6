/*
 * Gives each distribution family its moments, cdf, log density, CRPS and quantile, on a Dist
 * holding p1 and p2. For normal and log-normal these are location and scale. For gamma and
 * negative binomial they are mean and shape or size. Poisson has a mean only. Continuous families
 * use closed forms built from the special functions. The count families send CRPS to the block
 * walk of count_crps and quantiles to an integer search over the cdf. The gamma quantile is solved
 * by Halley steps with a bisection fallback. fisher gives the per-margin Fisher information,
 * reading parameters from log-scale margins through exp_margin. Every switch ends with a NaN
 * return for a value outside the enum.
 */
#include "objective/distributional/family.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "objective/distributional/count.hpp"
#include "objective/distributional/special.hpp"

namespace kelvara::objective {
namespace {

using special::erfc;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kHalfLogTwoPi = special::kHalfLogTwoPi;

// Φ(t) in the erfc form every family shares.
double std_normal_cdf(double t) { return 0.5 * erfc(-t * kInvSqrt2); }

// I_p(r, b) with p = r/(μ + r): the negative binomial cdf at b − 1.
double nb_cdf(double mu, double r, double b) {
  // Returns NaN unless b and r are both positive. p ≤ 0 (infinite μ) gives 0, and q ≤ 0 (μ = 0)
  // gives 1.
  if (!(b > 0.0 && r > 0.0)) return kNaN;
  const double p = r / (mu + r);
  const double q = mu / (mu + r);
  if (std::isnan(p) || std::isnan(q)) return kNaN;
  if (p <= 0.0) return 0.0;
  if (q <= 0.0) return 1.0;
  // Above one half, each log is taken through log1p of the complement, keeping digits the direct
  // log would lose.
  const double ln_p = p > 0.5 ? std::log1p(-q) : std::log(p);
  const double ln_q = q > 0.5 ? std::log1p(-p) : std::log(q);
  const double lo = std::min(r, b);
  const double hi = std::max(r, b);
  // front combines p^r·q^b with the gamma-function normaliser in log space, then takes one
  // exponential.
  const double front = std::exp(b * ln_q + (r * ln_p + (special::ln_gamma_ratio(hi, lo) - special::ln_gamma(lo))));
  // The continued fraction is evaluated on the side where p lies below its switching point. The
  // other side is reached as 1 − I_q(b, r).
  if (p < (r + 1.0) / (b + r + 2.0)) return front * special::beta_fraction(r, b, p) / r;
  return 1.0 - front * special::beta_fraction(b, r, q) / b;
}

// ln(density) of the unit-rate gamma with shape k at x.
double unit_gamma_log_density(double k, double x) {
  // For shapes of 10 and above, the density is built from special::shape_gap and a Stirling series
  // instead of k·ln x − x − ln Γ(k), whose terms grow large and cancel.
  if (k >= 10.0) {
    const double gap = special::shape_gap(k, x).second;
    return 0.5 * std::log(k) - k * gap - kHalfLogTwoPi - special::stirling_series(k);
  }
  return k * std::log(x) - x - special::ln_gamma(k);
}

// Solves P(k, x) = p for the unit-rate gamma: a start from the Wilson–Hilferty
// form, Halley steps, and a log-space bisection when they do not settle.
double unit_gamma_quantile(double k, double p) {
  const bool lower = p < 0.5;
  double x;
  // For shapes up to 1, the start is a power law below t and a logarithmic form above it. For
  // larger shapes, a rational approximation z of a normal quantile is passed through the cube
  // form. In the lower tail, the small-x power start x2 is used when larger or when the cube form
  // collapses.
  if (k <= 1.0) {
    const double t = 1.0 - k * (0.253 + 0.12 * k);
    x = p < t ? std::pow(p / t, 1.0 / k) : 1.0 - std::log(1.0 - (p - t) / (1.0 - t));
  } else {
    const double pp = lower ? p : 1.0 - p;
    const double t = std::sqrt(-2.0 * std::log(pp));
    const double z = (2.30753 + 0.27061 * t) / (1.0 + t * (0.99229 + 0.04481 * t)) - t;
    const double c = 1.0 - 1.0 / (9.0 * k);
    if (!lower) {
      x = std::max(k * std::pow(c - z / (3.0 * std::sqrt(k)), 3.0), 0.001);
    } else {
      const double x1 = k * std::pow(c + z / (3.0 * std::sqrt(k)), 3.0);
      const double x2 = std::exp((std::log(p) + special::ln_gamma(k + 1.0)) / k);
      x = x1 > 0.001 ? std::max(x1, x2) : x2;
    }
  }
  // Residual with the tail that keeps precision on this side of the median.
  auto residual = [&](double v) { return lower ? special::gamma_p(k, v) - p : (1.0 - p) - special::gamma_q(k, v); };
  for (int i = 0; i < 100; ++i) {
    if (x <= 0.0) return 0.0;
    const double density = std::exp(unit_gamma_log_density(k, x)) / x;
    if (!std::isnormal(density) || density <= 0.0) break;
    const double u = residual(x) / density;
    // fmin: a NaN product (an infinite slope times a zero step) counts as 1, not NaN.
    const double dx = u / (1.0 - std::fmin(((k - 1.0) / x - 1.0) * u, 1.0) / 2.0);
    x -= dx;
    // A step past zero is replaced by the midpoint between 0 and the previous x, so iterates stay
    // positive.
    if (x <= 0.0) x = (x + dx) / 2.0;
    // Converged once the step is under 1e-15 of x.
    if (std::fabs(dx) < x * 1e-15) return x;
  }
  // lo is halved and hi doubled until they bracket the root. The function returns 0 or +inf if the
  // bracket runs off the double range.
  double lo = std::fmax(x, 2.2250738585072014e-308);
  double hi = lo;
  auto below = [&](double v) {  // the cdf at v is above p
    return lower ? special::gamma_p(k, v) > p : special::gamma_q(k, v) < 1.0 - p;
  };
  auto above = [&](double v) {  // the cdf at v is below p
    return lower ? special::gamma_p(k, v) < p : special::gamma_q(k, v) > 1.0 - p;
  };
  while (below(lo)) {
    lo /= 2.0;
    if (lo == 0.0) return 0.0;
  }
  while (above(hi)) {
    hi *= 2.0;
    if (hi == kInf) return kInf;
  }
  for (int i = 0; i < 200; ++i) {
    // The midpoint is taken in log space, because the bracket can span many orders of magnitude
    // after the doubling.
    const double mid = std::exp((std::log(lo) + std::log(hi)) / 2.0);
    // Stops when lo and hi are adjacent doubles and no new midpoint exists.
    if (!(mid > lo && mid < hi)) break;
    if (residual(mid) < 0.0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

// The smallest integer k >= 0 with cdf(k) >= p, from a normal-approximation start.
double count_quantile(const Dist& d, double p) {
  if (p >= 1.0) return kInf;
  const auto [mean, sd] = d.mean_sd();
  // fmax: a NaN start (zero spread times an infinite z) becomes 0.
  const double k0 = std::fmax(std::round(mean + sd * special::norm_ppf(p)), 0.0);
  double lo;
  double hi;
  // If k0 already meets p, the search steps down by doubling steps until it finds a value that
  // fails, with −1 counting as failing. Otherwise it steps up until a value meets p, treating
  // anything past 1e300 as infinite.
  if (d.cdf(k0) >= p) {
    hi = k0;
    double step = 1.0;
    while (true) {
      const double cand = std::max(hi - step, -1.0);
      if (cand >= 0.0 && d.cdf(cand) >= p) {
        hi = cand;
        step *= 2.0;
      } else {
        lo = cand;
        break;
      }
    }
  } else {
    lo = k0;
    double step = 1.0;
    while (true) {
      const double cand = lo + step;
      if (!std::isfinite(cand) || cand > 1e300) return kInf;
      if (d.cdf(cand) >= p) {
        hi = cand;
        break;
      }
      lo = cand;
      step *= 2.0;
    }
  }
  // Bisection keeps cdf(lo) < p ≤ cdf(hi) until the two are adjacent integers, so hi is the
  // smallest integer that qualifies.
  while (true) {
    const double mid = std::floor((lo + hi) / 2.0);
    if (!(mid > lo && mid < hi)) break;
    if (d.cdf(mid) >= p) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

}  // namespace

void to_json(nlohmann::json& out, DistFamily family) { out = std::string(name(family)); }

// Margins are clamped to [−30, 30] so the exponential stays finite and positive.
double exp_margin(double margin) { return std::exp(std::clamp(margin, -30.0, 30.0)); }

std::vector<double> Dist::params() const {
  // Poisson reports one parameter; every other family reports two.
  if (family == DistFamily::Poisson) return {p1};
  return {p1, p2};
}

std::pair<double, double> Dist::mean_sd() const {
  switch (family) {
    case DistFamily::Normal: return {p1, std::fabs(p2)};
    case DistFamily::LogNormal: {
      const double s2 = p2 * p2;
      // Log-normal mean is e^(μ + σ²/2) and variance is (e^(σ²) − 1)·e^(2μ + σ²), with expm1
      // keeping small σ² precise.
      return {std::exp(p1 + s2 / 2.0), std::sqrt(std::expm1(s2) * std::exp(2.0 * p1 + s2))};
    }
    // Gamma with mean p1 and shape p2 has variance p1²/p2; the negative binomial below has
    // variance μ + μ²/r.
    case DistFamily::Gamma: return {p1, std::sqrt(p1 * p1 / p2)};
    case DistFamily::Poisson: return {p1, std::sqrt(p1)};
    case DistFamily::NegativeBinomial: return {p1, std::sqrt(p1 + p1 * p1 / p2)};
  }
  return {kNaN, kNaN};
}

double Dist::cdf(double x) const {
  switch (family) {
    case DistFamily::Normal: return 0.5 * erfc((x - p1) / p2 * -kInvSqrt2);
    case DistFamily::LogNormal:
      if (x <= 0.0) return 0.0;
      return 0.5 * erfc((std::log(x) - p1) / p2 * -kInvSqrt2);
    case DistFamily::Gamma:
      if (x <= 0.0) return 0.0;
      // Rescales to the unit-rate gamma with x·shape/mean.
      return special::gamma_p(p2, x * p2 / p1);
    case DistFamily::Poisson:
      if (x < 0.0) return 0.0;
      if (x == kInf) return 1.0;
      // The Poisson cdf at floor(x) equals the upper regularised gamma Q(floor(x) + 1, λ).
      return special::gamma_q(std::floor(x) + 1.0, p1);
    case DistFamily::NegativeBinomial:
      if (x < 0.0) return 0.0;
      if (x == kInf) return 1.0;
      // Same floor-plus-one convention, because nb_cdf at b gives the cdf at b − 1.
      return nb_cdf(p1, p2, std::floor(x) + 1.0);
  }
  return kNaN;
}

double Dist::log_prob(double x) const {
  switch (family) {
    case DistFamily::Normal: {
      const double z = (x - p1) / p2;
      return -kHalfLogTwoPi - std::log(p2) + z * (z * -0.5);
    }
    case DistFamily::LogNormal: {
      if (x <= 0.0) return -kInf;
      const double z = (std::log(x) - p1) / p2;
      return -std::log(x) - std::log(p2) - kHalfLogTwoPi + z * (z * -0.5);
    }
    case DistFamily::Gamma:
      if (x <= 0.0) return -kInf;
      return unit_gamma_log_density(p2, x * p2 / p1) - std::log(x);
    case DistFamily::Poisson:
      if (x < 0.0) return -kInf;
      // x = 0 is special-cased so that 0·ln λ is not evaluated when λ is 0.
      return (x == 0.0 ? 0.0 : x * std::log(p1)) - p1 - special::ln_gamma(x + 1.0);
    case DistFamily::NegativeBinomial: {
      if (x < 0.0) return -kInf;
      const double mu = p1;
      const double r = p2;
      return (x == 0.0 ? 0.0 : x * (std::log(mu) - std::log(mu + r))) +
             (special::ln_gamma_ratio(r, x) - special::ln_gamma(x + 1.0) - r * std::log1p(mu / r));
    }
  }
  return kNaN;
}

double Dist::crps(double y) const {
  switch (family) {
    case DistFamily::Normal: {
      const double sigma = p2;
      const double z = (y - p1) / sigma;
      const double two_phi = (erfc(-z * kInvSqrt2) * 0.5) * 2.0;
      return sigma * (z * (two_phi - 1.0) + 2.0 * std::exp(-kHalfLogTwoPi - z * z / 2.0) - 0.5641895835477563);
    }
    case DistFamily::LogNormal: {
      const double mu = p1;
      const double sigma = p2;
      const double c0 = std::exp(special::ln_norm_cdf(-sigma * kInvSqrt2) + mu + sigma * (sigma * 0.5));
      // For y ≤ 0 the whole distribution lies above y, so the score is linear in y; the gamma case
      // below does the same.
      if (y <= 0.0) return 2.0 * c0 - y;
      const double z = (std::log(y) - mu) / sigma;
      return y * (2.0 * std_normal_cdf(z) - 1.0) +
             2.0 * (c0 - std::exp(mu + sigma * sigma / 2.0 + special::ln_norm_cdf(z - sigma)));
    }
    case DistFamily::Gamma: {
      const double m = p1;
      const double k = p2;
      const double beta = k / m;
      const double d = std::exp(special::ln_gamma_ratio(k, 0.5) - special::kLnGammaHalf) / beta;
      if (y <= 0.0) return -y + m - d;
      const double f = special::gamma_p(k, y * beta);
      const double g = special::gamma_p(k + 1.0, y * beta);
      return y * (2.0 * f - 1.0) - m * (2.0 * g - 1.0) - d;
    }
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial: return count_crps(*this, y);
  }
  return kNaN;
}

double Dist::quantile(double p) const {
  // Returns NaN for p outside [0, 1] and for NaN itself. Normal and log-normal leave the endpoints
  // to norm_ppf.
  if (std::isnan(p) || p < 0.0 || p > 1.0) return kNaN;
  switch (family) {
    case DistFamily::Normal: return p1 + p2 * special::norm_ppf(p);
    case DistFamily::LogNormal: return std::exp(p1 + p2 * special::norm_ppf(p));
    case DistFamily::Gamma:
      if (p <= 0.0) return 0.0;
      if (p >= 1.0) return kInf;
      return unit_gamma_quantile(p2, p) * p1 / p2;
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial: return count_quantile(*this, p);
  }
  return kNaN;
}

std::pair<double, double> fisher(DistFamily family, std::span<const double> margins) {
  // A missing margin reads as NaN, so a short span gives NaN parameters instead of reading past
  // the span.
  auto margin = [&](std::size_t i) { return i < margins.size() ? margins[i] : kNaN; };
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal: {
      const double sigma = exp_margin(margin(1));
      // Information is 1/σ² for the location margin and 2 for the log-scale margin.
      return {1.0 / (sigma * sigma), 2.0};
    }
    case DistFamily::Gamma: {
      const double k = exp_margin(margin(1));
      // For gamma: k for the log-mean margin, and k² times special::trigamma_minus_inv(k) for the
      // log-shape margin.
      return {k, k * k * special::trigamma_minus_inv(k)};
    }
    case DistFamily::Poisson: return {exp_margin(margin(0)), 0.0};
    case DistFamily::NegativeBinomial: {
      const double mu = exp_margin(margin(0));
      const double r = exp_margin(margin(1));
      // μr/(μ + r) for the log-μ margin. For log r, r² times nb_size_information undoes that
      // function's division by r².
      return {mu * r / (mu + r), r * r * nb_size_information(mu, r)};
    }
  }
  return {kNaN, kNaN};
}

}  // namespace kelvara::objective
