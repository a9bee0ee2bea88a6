/*
 * Per-row gradient and hessian of the accelerated-failure-time negative log-likelihood, for
 * normal, logistic and extreme-value errors. Each distribution struct supplies the density, the
 * cdf and the first two derivatives of the density in double. row<D> classifies a row by its
 * bounds and forms the gradient and hessian as ratios. When a denominator is tiny and a ratio is
 * not finite, it substitutes a limit chosen from distribution, kind and the sign of z, and then
 * clips both values. interval_gradient applies the weight per row and splits large inputs across
 * the thread pool.
 */
#include "objective/survival/aft.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/number.hpp"
#include "pool/pool.hpp"

namespace kelvara::objective {
namespace aft {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSqrtTwoPi = 2.5066282746310002;
// Denominators below this may have underflowed; a non-finite ratio then takes its limit.
constexpr double kTiny = 1e-12;
// Gradients are clipped to [-kMaxGrad, kMaxGrad] and hessians to [kMinHess, kMaxHess].
constexpr double kMaxGrad = 15.0;
constexpr double kMinHess = 1e-16;
constexpr double kMaxHess = 15.0;

enum class Kind { Uncensored, Right, Left, Interval };

// Density f, cdf F and the derivatives f', f'' of the standardised error.
struct Normal {
  static double pdf(double z) { return std::exp(-z * z / 2.0) / kSqrtTwoPi; }
  static double cdf(double z) { return normal_cdf(z); }
  static double grad_pdf(double z) { return -z * pdf(z); }
  static double hess_pdf(double z) { return (z * z - 1.0) * pdf(z); }
};

struct Logistic {
  // With w = e^z the density is w/(1+w)^2. It returns 0 once w or w^2 overflows, which is also its
  // limit for large z.
  static double pdf(double z) {
    const double w = std::exp(z);
    const double sq = w * w;
    if (std::isinf(w) || std::isinf(sq)) return 0.0;
    return w / ((1.0 + w) * (1.0 + w));
  }
  static double cdf(double z) {
    const double w = std::exp(z);
    return std::isinf(w) ? 1.0 : w / (1.0 + w);
  }
  static double grad_pdf(double z) {
    const double w = std::exp(z);
    if (std::isinf(w)) return 0.0;
    const double q = std::isinf(w * w) ? 0.0 : w / ((1.0 + w) * (1.0 + w));
    // The density's derivative is (1 - w)/(1 + w) times the density.
    return (1.0 - w) * q / (1.0 + w);
  }
  static double hess_pdf(double z) {
    const double w = std::exp(z);
    const double sq = w * w;
    if (std::isinf(w) || std::isinf(sq)) return 0.0;
    const double q = w / ((1.0 + w) * (1.0 + w));
    // The density's second derivative is pdf * (w^2 - 4w + 1)/(1 + w)^2.
    return q * (sq + w * -4.0 + 1.0) / ((1.0 + w) * (1.0 + w));
  }
};

struct Extreme {
  static double pdf(double z) {
    const double w = std::exp(z);
    // With w = e^z the density is w e^-w, the cdf is 1 - e^-w, and the derivatives are (1 - w) pdf
    // and pdf * (w^2 - 3w + 1).
    return std::isinf(w) ? 0.0 : w * std::exp(-w);
  }
  static double cdf(double z) { return 1.0 - std::exp(-std::exp(z)); }
  static double grad_pdf(double z) {
    const double w = std::exp(z);
    return std::isinf(w) ? 0.0 : (1.0 - w) * (w * std::exp(-w));
  }
  static double hess_pdf(double z) {
    const double w = std::exp(z);
    const double sq = w * w;
    if (std::isinf(w) || std::isinf(sq)) return 0.0;
    return (w * std::exp(-w)) * (sq + w * -3.0 + 1.0);
  }
};

// The limits of gradient and hessian where the likelihood underflows.
std::pair<double, double> limits(AftDistribution distribution, Kind kind, bool sign, double sigma) {
  const double inv_var = 1.0 / (sigma * sigma);
  const bool both = kind == Kind::Uncensored || kind == Kind::Interval;
  switch (distribution) {
    case AftDistribution::Normal:
      // sign is z > 0. For normal errors an uncensored or interval row gets +-kMaxGrad with
      // hessian 1/sigma^2, so sigma = 2 gives 0.25.
      if (both) return {sign ? -kMaxGrad : kMaxGrad, inv_var};
      if (kind == Kind::Right) return sign ? std::pair{-kMaxGrad, inv_var} : std::pair{0.0, kMinHess};
      return sign ? std::pair{0.0, kMinHess} : std::pair{kMaxGrad, inv_var};
    case AftDistribution::Logistic: {
      const double g = 1.0 / sigma;
      if (both) return {sign ? -g : g, kMinHess};
      if (kind == Kind::Right) return {sign ? -g : 0.0, kMinHess};
      return {sign ? 0.0 : g, kMinHess};
    }
    case AftDistribution::Extreme: {
      const double g = 1.0 / sigma;
      if (both) return sign ? std::pair{-kMaxGrad, kMaxHess} : std::pair{g, kMinHess};
      if (kind == Kind::Right) return sign ? std::pair{-kMaxGrad, kMaxHess} : std::pair{0.0, kMinHess};
      return {sign ? 0.0 : g, kMinHess};
    }
  }
  // Reached only for a value outside the three enumerators.
  return {0.0, kMinHess};
}

template <class D>
std::pair<double, double> row(AftDistribution distribution, double sigma, float lower, float upper, double p) {
  Kind kind;
  bool sign;
  double num_g, den_g, num_h, den_h;
  if (lower == upper) {
    // An exact time: grad = f'/(sigma f) and hess = -(f f'' - f'^2)/(sigma^2 f^2). For a normal at
    // z = 0, f' = 0 and f'' = -f, which gives grad 0 and hess 1/sigma^2.
    const double z = (std::log(static_cast<double>(lower)) - p) / sigma;
    const double f = D::pdf(z);
    const double df = D::grad_pdf(z);
    kind = Kind::Uncensored;
    sign = z > 0.0;
    num_g = df;
    den_g = sigma * f;
    num_h = -(f * D::hess_pdf(z) - df * df);
    den_h = f * (sigma * sigma * f);
  } else {
    // A missing upper bound contributes cdf 1 and density 0, and a missing lower bound contributes
    // cdf 0 and density 0, so the interval formulas cover one-sided rows.
    double cdf_u = 1.0, pdf_u = 0.0, dpdf_u = 0.0;
    double cdf_l = 0.0, pdf_l = 0.0, dpdf_l = 0.0;
    bool sign_u = false, sign_l = false;
    // Only +inf leaves the interval open above; -inf is an ordinary (impossible) bound.
    if (upper == std::numeric_limits<float>::infinity()) {
      kind = Kind::Right;
    } else {
      const double z = (std::log(static_cast<double>(upper)) - p) / sigma;
      cdf_u = D::cdf(z);
      pdf_u = D::pdf(z);
      dpdf_u = D::grad_pdf(z);
      kind = Kind::Interval;
      sign_u = z > 0.0;
    }
    // This is checked after the upper bound, so a row with lower <= 0 ends up Left even when its
    // upper bound is +inf.
    if (lower <= 0.0f) {
      kind = Kind::Left;
    } else {
      const double z = (std::log(static_cast<double>(lower)) - p) / sigma;
      cdf_l = D::cdf(z);
      pdf_l = D::pdf(z);
      dpdf_l = D::grad_pdf(z);
      sign_l = z > 0.0;
    }
    sign = sign_u || sign_l;
    const double mass = cdf_u - cdf_l;
    num_g = pdf_u - pdf_l;
    den_g = sigma * mass;
    // grad = (f_u - f_l)/(sigma m) and hess = -((f'_u - f'_l) m - (f_u - f_l)^2)/(sigma m)^2,
    // where m = F_u - F_l. For a normal right-censored row with lower at z = 0 and sigma = 1, m =
    // 0.5 and grad = -0.399/0.5 = -0.798.
    num_h = -((dpdf_u - dpdf_l) * mass - (pdf_u - pdf_l) * (pdf_u - pdf_l));
    den_h = den_g * den_g;
  }
  double grad = num_g / den_g;
  double hess = num_h / den_h;
  // A limit is substituted only when the denominator is tiny and the ratio came out non-finite.
  // Finite ratios are left as computed.
  if (den_g < kTiny && !std::isfinite(grad)) grad = limits(distribution, kind, sign, sigma).first;
  if (den_h < kTiny && !std::isfinite(hess)) hess = limits(distribution, kind, sign, sigma).second;
  // Comparisons let a NaN through both clips.
  if (grad < -kMaxGrad) grad = -kMaxGrad;
  if (grad > kMaxGrad) grad = kMaxGrad;
  if (hess < kMinHess) hess = kMinHess;
  if (hess > kMaxHess) hess = kMaxHess;
  return {grad, hess};
}

// Rows run in parallel from this many on, in pieces of at least half of it.
constexpr std::size_t kParallelRows = 8192;
constexpr std::size_t kPiece = 4096;

}  // namespace

// The standard normal cdf, (1 + erf(z/sqrt 2))/2.
double normal_cdf(double z) { return (1.0 + std::erf(z / 1.4142135623730951)) * 0.5; }

std::pair<double, double> row_gradient(AftDistribution distribution, double sigma, float lower, float upper,
                                       double margin) {
  switch (distribution) {
    case AftDistribution::Normal: return row<Normal>(distribution, sigma, lower, upper, margin);
    case AftDistribution::Logistic: return row<Logistic>(distribution, sigma, lower, upper, margin);
    case AftDistribution::Extreme: return row<Extreme>(distribution, sigma, lower, upper, margin);
  }
  // NaN is returned for a distribution value outside the three handled ones.
  return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
}

}  // namespace aft

void AftLoss::interval_gradient(std::span<const float> margins, std::span<const float> lower,
                                std::span<const float> upper, Weights weights, std::span<GradPair> out) const {
  const std::size_t n = std::min(margins.size(), out.size());
  // Any input shorter than the rows to be written leaves the whole output zeroed.
  if (lower.size() < n || upper.size() < n || (weights && weights->size() < n)) {
    std::fill(out.begin(), out.end(), GradPair{});  // broken caller invariant
    return;
  }
  // The scale was stored narrowed to 32 bits and is widened again here.
  const double sigma = scale_;
  const AftDistribution distribution = distribution_;
  const auto rows = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const auto [g, h] = aft::row_gradient(distribution, sigma, lower[i], upper[i], margins[i]);
      const float w = weights ? (*weights)[i] : 1.0f;
      // The pair is narrowed to float first and then multiplied by the weight.
      out[i] = {static_cast<float>(g) * w, static_cast<float>(h) * w};
    }
  };
  // The pool is used only for at least kParallelRows rows and at least two threads. Otherwise the
  // rows run in order on the calling thread.
  if (n >= aft::kParallelRows && pool::current_threads() >= 2) {
    pool::for_chunks(n, aft::kPiece, 0, rows);
  } else {
    rows(0, n);
  }
}

void AftLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                       std::span<GradPair> out) const {
  // Passing the labels as both bounds makes lower equal upper, so each row takes the uncensored
  // branch.
  interval_gradient(margins, labels, labels, weights, out);
}

void AftLoss::gradient_info(std::span<const float> margins, const data::MetaInfo& info, std::span<GradPair> out) const {
  if (info.label_bounds) {
    interval_gradient(margins, info.label_bounds->lower, info.label_bounds->upper, info.weights, out);
  } else {
    gradient(margins, labels_of(info), info.weights, out);
  }
}

void AftLoss::pred_transform(std::span<float> values) const {
  for (float& v : values) v = std::exp(v);
}

// ln 0.5.
std::vector<float> AftLoss::base_margins_info(const data::MetaInfo&) const { return {-0.6931472f}; }

void AftLoss::probs_to_margins(std::span<float> values) const {
  for (float& v : values) v = std::log(v);
}

Status AftLoss::validate_base_score(double base_score) const {
  // The negated test rejects NaN as well as values <= 0.
  if (!(base_score > 0.0)) return fail(base_score_outside_domain());
  return {};
}

Status AftLoss::validate_info(const data::MetaInfo& info) const {
  if (!info.label_bounds) {
    return fail(
        error::invalid_data("label_bounds", "missing; survival:aft needs `label_lower_bound` and `label_upper_bound`"));
  }
  // An empty interval has no likelihood; its gradient would come from the clips alone.
  const auto& bounds = *info.label_bounds;
  // Only the rows that both bound arrays share are compared.
  const std::size_t n = std::min(bounds.lower.size(), bounds.upper.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (bounds.lower[i] > bounds.upper[i]) {
      return fail(error::invalid_data(
          "labels", fmt::format("label_lower_bound {} is above label_upper_bound {} at row {}",
                                error::format_number(bounds.lower[i]), error::format_number(bounds.upper[i]), i)));
    }
  }
  return {};
}

DefaultMetric AftLoss::default_metric() const { return DefaultMetric::aft(distribution_); }

}  // namespace kelvara::objective
