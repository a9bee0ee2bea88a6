/*
 * Evaluates, at a time t in [0, 1], the coefficients of the score SDEs and of the flow-matching
 * paths. sde_at visits the Sde variant and calls one overload of at, which returns alpha, sigma,
 * the drift coefficient and g2. path_at and path_log_scale branch on the FlowPath alternative. The
 * variance-preserving path is built from path_integral, half_rate and path_variance.
 */
#include "diffusion/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvara::diffusion {
namespace {

// B(t), the integrated rate of the variance-preserving SDEs, and beta(t).
double integrated_rate(double beta_min, double beta_max, double t) {
  // With beta_min = 0.1, beta_max = 20 and t = 1: 0.1 + 9.95 = 10.05.
  return beta_min * t + t * t * (beta_max - beta_min) / 2.0;
}
double rate(double beta_min, double beta_max, double t) { return beta_min + (beta_max - beta_min) * t; }

SdeAt at(const VarianceExploding& ve, double t) {
  // A geometric noise level: s(0) = sigma_min, s(1) = sigma_max.
  const double s = ve.sigma_min * std::pow(ve.sigma_max / ve.sigma_min, t);
  SdeAt out;
  out.alpha = 1.0;
  // sigma_min^2 is subtracted so that sigma(0) = 0.
  out.sigma = std::sqrt(s * s - ve.sigma_min * ve.sigma_min);
  out.drift = 0.0;
  // g2 is d(s^2)/dt of the geometric s.
  out.g2 = 2.0 * s * s * std::log(ve.sigma_max / ve.sigma_min);
  return out;
}

SdeAt at(const VariancePreserving& vp, double t) {
  const double b = integrated_rate(vp.beta_min, vp.beta_max, t);
  const double beta = rate(vp.beta_min, vp.beta_max, t);
  // expm1 keeps sigma accurate near t = 0, where B is tiny and 1 - exp(-B) would cancel.
  return {std::exp(-b / 2.0), std::sqrt(-std::expm1(-b)), -beta / 2.0, beta};
}

SdeAt at(const SubVariancePreserving& vp, double t) {
  const double b = integrated_rate(vp.beta_min, vp.beta_max, t);
  const double beta = rate(vp.beta_min, vp.beta_max, t);
  // The sub-VP sigma is 1 - exp(-B) without a square root, and g2 is scaled down by 1 - exp(-2B).
  return {std::exp(-b / 2.0), -std::expm1(-b), -beta / 2.0, beta * -std::expm1(-2.0 * b)};
}

// A(t) of the variance-preserving path.
double path_integral(const VariancePreservingPath& p, double t) {
  return p.beta_min * t / 2.0 + (p.beta_max - p.beta_min) * t * t / 4.0;
}

// h(t) = beta(t) / 2, halving each term first where their sum could overflow.
double half_rate(const VariancePreservingPath& p, double t) {
  const double d = t * (p.beta_max - p.beta_min);
  constexpr double kHalfMax = std::numeric_limits<double>::max() / 2.0;
  // The terms are halved first when either is above half the double range, so their sum cannot
  // overflow.
  if (std::fabs(p.beta_min) > kHalfMax || std::fabs(d) > kHalfMax) return p.beta_min * 0.5 + d * 0.5;
  return (p.beta_min + d) * 0.5;
}

// The clamped c(t) = 1 - exp(-A) whose root is s(t).
double path_variance(double a_integral) { return std::clamp(-std::expm1(-a_integral), 0.0, 1.0); }

}  // namespace

SdeAt sde_at(const Sde& sde, double t) {
  return std::visit([t](const auto& s) { return at(s, t); }, sde);
}

double sde_sigma(const Sde& sde, double t) { return sde_at(sde, t).sigma; }

PathAt path_at(const FlowPath& path, double t) {
  // Linear path: a = 1 - t and s = t, so the velocity target is s - a, that is e - y.
  if (std::holds_alternative<LinearPath>(path)) return {1.0 - t, t, -1.0, 1.0};
  if (std::holds_alternative<TrigonometricPath>(path)) {
    const double u = t * kHalfPi;
    return {std::cos(u), std::sin(u), -kHalfPi * std::sin(u), kHalfPi * std::cos(u)};
  }
  const auto& vp = std::get<VariancePreservingPath>(path);
  const double a_integral = path_integral(vp, t);
  const double h = half_rate(vp, t);
  PathAt out;
  out.a = std::sqrt(std::exp(-a_integral));
  out.s = std::sqrt(path_variance(a_integral));
  out.da = -(h / 2.0) * out.a;
  // At t = 0, s is 0; the 1e-12 floor keeps ds finite.
  out.ds = h * std::exp(-a_integral) / (2.0 * std::max(out.s, 1e-12));
  return out;
}

double path_log_scale(const FlowPath& path, double t) {
  if (std::holds_alternative<LinearPath>(path)) return std::log(t);
  if (std::holds_alternative<TrigonometricPath>(path)) return std::log(std::sin(t * kHalfPi));
  return std::log(std::sqrt(path_variance(path_integral(std::get<VariancePreservingPath>(path), t))));
}

}  // namespace kelvara::diffusion
