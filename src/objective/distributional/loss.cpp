/*
 * Turns each row's label and margins into gradient pairs for the negative log-likelihood of a
 * distributional family, and fits starting margins from the labels. `derivatives` gives the raw
 * first derivatives and, on request, the exact second derivatives; `gradient` then keeps those,
 * swaps in the Fisher information from `fisher`, or divides by it for a natural step, and scales
 * by the row weight. `fit_margins` estimates start values by weighted moments, with Newton steps
 * for the gamma shape and bisection for the negative binomial size. `pred_transform` and
 * `probs_to_margins` move between margins and parameters by exponentiating or taking logs of the
 * positive parameters only. `split_gradient` picks one parameter's column for the round's tree.
 */
#include "objective/distributional/loss.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "objective/distributional/count.hpp"
#include "objective/distributional/special.hpp"
#include "rng/splitmix.hpp"

namespace kelvara::objective {
namespace dist_loss {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The hessian floor, 1e-16 as a 32-bit float.
constexpr double kHessFloor = static_cast<double>(1e-16f);
constexpr double kMarginBound = 30.0;
constexpr double kExpMinusBound = 9.357622968840175e-14;  // e^-30
constexpr double kExpBound = 10686474581524.463;          // e^30

// Keeps fitted margins inside the same [-30, 30] band that exp_margin applies, so a starting
// margin maps back to the parameter it was fitted for.
double clamp_margin(double m) { return std::clamp(m, -kMarginBound, kMarginBound); }

// q - 1 - ln q, by the accurate series near q = 1.
double gamma_gap(double q) { return special::shape_gap(1.0, q).second; }

// max(v, floor) with NaN giving the floor.
double floored(double v) { return std::fmax(v, kHessFloor); }

}  // namespace

// h1 and h2 stay 0 unless `second` is set. Normal case, with σ = e^m2 and z = (v − m1)/σ: for y =
// 3, m1 = 1, m2 = 0 we get σ = 1, z = 2, g1 = −2, g2 = −3, h1 = 1, h2 = 8.
Derivatives derivatives(DistFamily family, double m1, double m2, double y, bool second) {
  Derivatives d;
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal: {
      // Log-normal reuses the normal formulas on ln y; validate_info requires y > 0 for it, so the
      // log is finite.
      const double v = family == DistFamily::LogNormal ? std::log(y) : y;
      const double sigma = exp_margin(m2);
      const double z = (v - m1) / sigma;
      d.g1 = -z / sigma;
      d.g2 = 1.0 - z * z;
      if (second) {
        d.h1 = 1.0 / (sigma * sigma);
        d.h2 = 2.0 * z * z;
      }
      break;
    }
    case DistFamily::Gamma: {
      // With q = y/mean and k = 1, y = 2, m1 = 0: q = 2, g1 = −1, h1 = 2, and g2 = ψ(1) − ln 1 +
      // (2 − 1 − ln 2) ≈ −0.5772 + 0.3069 = −0.2703.
      const double mean = exp_margin(m1);
      const double k = exp_margin(m2);
      const double q = y / mean;
      d.g1 = k * (1.0 - q);
      d.g2 = k * (special::digamma_minus_log(k) + gamma_gap(q));
      if (second) {
        d.h1 = k * q;
        d.h2 = d.g2 + k * k * special::trigamma_minus_inv(k);
      }
      break;
    }
    case DistFamily::Poisson: {
      // λ = e^m1, so for λ = 2 and y = 5 this gives g1 = −3 and h1 = 2.
      const double lambda = exp_margin(m1);
      d.g1 = lambda - y;
      if (second) d.h1 = lambda;
      break;
    }
    case DistFamily::NegativeBinomial: {
      const double mu = exp_margin(m1);
      const double r = exp_margin(m2);
      const double score = nb_size_score(mu, r, y).first;
      // For μ = 2, r = 2, y = 4: g1 = 2·(−2)/4 = −1 and h1 = 6·2·2/16 = 1.5.
      d.g1 = r * (mu - y) / (r + mu);
      // The size margin is ln r, so its derivative is the size score scaled by −r.
      d.g2 = -r * score;
      if (second) {
        const double rm = r + mu;
        const double ry = r + y;
        d.h1 = ry * r * mu / (rm * rm);
        d.h2 = -r * score - r * r *
                                ((mu - y) * (mu - y) / (ry * (rm * rm)) + special::trigamma_minus_inv(ry) -
                                 special::trigamma_minus_inv(r));
      }
      break;
    }
  }
  return d;
}

namespace {

// Initial margins from the labels (all sums in 64 bits in row order).
std::vector<double> fit_margins(DistFamily family, std::span<const float> y, const float* w, double total) {
  const std::size_t n = y.size();
  // A null weight pointer means unit weights; `total` must be the weight sum the caller computed,
  // since every mean divides by it, not by n.
  const auto weight = [&](std::size_t i) { return w == nullptr ? 1.0 : static_cast<double>(w[i]); };
  const auto weighted_mean = [&](auto&& value) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += weight(i) * value(static_cast<double>(y[i]));
    return s / total;
  };
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal: {
      const bool log = family == DistFamily::LogNormal;
      const auto v = [log](double x) { return log ? std::log(x) : x; };
      const double mean = weighted_mean(v);
      // The variance divides by the total weight. All-equal labels give zero variance, so
      // ln(sqrt(0)) is −inf and is clamped to −30.
      const double var = weighted_mean([&](double x) { return (v(x) - mean) * (v(x) - mean); });
      return {mean, clamp_margin(std::log(std::sqrt(var)))};
    }
    case DistFamily::Gamma: {
      const double log_mean = std::log(weighted_mean([](double x) { return x; }));
      // s = ln(mean) − mean(ln y) is zero when every label is equal; then the shape margin stays
      // at the upper bound 30.
      const double s = log_mean - weighted_mean([](double x) { return std::log(x); });
      double shape_margin = kMarginBound;
      if (s > 0.0) {
        // Newton steps on ln k for ln k - psi(k) = s, from the usual closed-form start.
        double k = (3.0 - s + std::sqrt(24.0 * s + (s - 3.0) * (s - 3.0))) / (12.0 * s);
        double k_new = k;
        for (int step = 0; step < 100; ++step) {
          const double log_k = std::log(k);
          // digamma_minus_log is ψ(k) − ln k, so the residual is ln k − ψ(k) − s and the slope is
          // its derivative with respect to ln k, 1 − k·ψ′(k).
          const double residual = -special::digamma_minus_log(k) - s;
          const double slope = -k * special::trigamma_minus_inv(k);
          // The step is taken in ln k and clamped, so k stays within [e^-30, e^30].
          k_new = std::exp(clamp_margin(log_k - residual / slope));
          // Stops once the relative change drops below 1e-14, or after 100 steps.
          const bool done = std::fabs(k_new / k - 1.0) < 1e-14;
          k = k_new;
          if (done) break;
        }
        shape_margin = std::log(k_new);
      }
      return {clamp_margin(log_mean), clamp_margin(shape_margin)};
    }
    // A zero mean gives ln 0 = −inf, clamped to −30.
    case DistFamily::Poisson: return {clamp_margin(std::log(weighted_mean([](double x) { return x; })))};
    case DistFamily::NegativeBinomial: {
      // Flooring the mean at e^-30 keeps ln μ finite when every label is 0.
      const double mu = std::max(weighted_mean([](double x) { return x; }), kExpMinusBound);
      const auto score_sum = [&](double r) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += weight(i) * nb_size_score(mu, r, static_cast<double>(y[i])).first;
        return s;
      };
      double size_margin;
      // If the weighted size score is still non-negative at the largest size, the size margin is
      // pinned at 30. If it is non-positive at the smallest size, it is pinned at −30. Otherwise
      // bisection on ln r looks for the sign change.
      if (score_sum(kExpBound) >= 0.0) {
        size_margin = kMarginBound;
      } else if (score_sum(kExpMinusBound) <= 0.0) {
        size_margin = -kMarginBound;
      } else {
        double lo = -kMarginBound;
        double hi = kMarginBound;
        // The bracket has width 60, and 60/2^46 ≈ 8.5e-13, so about 46 halvings reach the 1e-12
        // tolerance, well under the 200-step cap.
        for (int step = 0; step < 200 && !(hi - lo < 1e-12); ++step) {
          const double mid = (lo + hi) / 2.0;
          if (score_sum(std::exp(mid)) > 0.0) {
            lo = mid;
          } else {
            hi = mid;
          }
        }
        size_margin = (lo + hi) / 2.0;
      }
      return {clamp_margin(std::log(mu)), size_margin};
    }
  }
  return {kNaN, kNaN};
}

}  // namespace
}  // namespace dist_loss

void DistLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        std::span<GradPair> out) const {
  const std::size_t k = n_outputs();
  const DistFamily family = family_;
  const DistGradient kind = gradient_kind_;
  rowwise_cells(k, margins, labels, 1, weights, out, [&](const RowViews& v) {
    // The row count is the smallest of the views, so a short margins, output, label or weight span
    // is never read past its end.
    std::size_t rows = std::min({v.margins.size() / k, v.out.size() / k, v.labels.size()});
    if (v.weights) rows = std::min(rows, v.weights->size());
    for (std::size_t i = 0; i < rows; ++i) {
      GradPair* cells = v.out.data() + i * k;
      const double w = v.weights ? static_cast<double>((*v.weights)[i]) : 1.0;
      // Zero-weight rows skip the derivatives entirely, so a label outside the support there
      // cannot put NaN into the cells (0 · NaN is NaN).
      if (v.weights && w == 0.0) {
        std::fill(cells, cells + k, GradPair{});
        continue;
      }
      // With k = 1 (Poisson) the second margin is set to 0 and only the first cell is written.
      double m[2] = {static_cast<double>(v.margins[i * k]), k == 2 ? static_cast<double>(v.margins[i * k + 1]) : 0.0};
      const auto d =
          dist_loss::derivatives(family, m[0], m[1], static_cast<double>(v.labels[i]), kind == DistGradient::Hessian);
      double g[2] = {d.g1, d.g2};
      double h[2];
      if (kind == DistGradient::Hessian) {
        // Flooring keeps every hessian at least 1e-16, and NaN becomes the floor too.
        h[0] = dist_loss::floored(d.h1);
        h[1] = dist_loss::floored(d.h2);
      } else {
        const auto [i1, i2] = fisher(family, std::span<const double>(m, k));
        h[0] = dist_loss::floored(i1);
        h[1] = dist_loss::floored(i2);
        // A natural step divides each gradient by its floored Fisher term and sets the hessian to
        // 1.
        if (kind == DistGradient::Natural) {
          g[0] /= h[0];
          g[1] /= h[1];
          h[0] = h[1] = 1.0;
        }
      }
      // The weight scales both the gradient and the hessian; only the first k entries of g and h
      // are used.
      for (std::size_t j = 0; j < k; ++j) cells[j] = {static_cast<float>(g[j] * w), static_cast<float>(h[j] * w)};
    }
  });
}

namespace {

// Whether position j of a row of the family's k parameters is a positive
// parameter (a logarithm in margin space).
bool positive_parameter(DistFamily family, std::size_t j) {
  // Only the location of the normal and log-normal families is unbounded. Every other position,
  // including Poisson's j = 0, is a positive parameter held as its log.
  return !(j == 0 && (family == DistFamily::Normal || family == DistFamily::LogNormal));
}

}  // namespace

void DistLoss::pred_transform(std::span<float> values) const {
  const std::size_t k = n_outputs();
  // Values beyond the last full row of k are left unchanged.
  const std::size_t rows = values.size() / k;
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      float& v = values[i * k + j];
      if (positive_parameter(family_, j)) v = static_cast<float>(exp_margin(static_cast<double>(v)));
    }
  }
}

void DistLoss::probs_to_margins(std::span<float> values) const {
  const std::size_t k = n_outputs();
  const std::size_t rows = values.size() / k;
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      float& v = values[i * k + j];
      // `v > 0` is false for NaN, so non-positive and NaN parameters both become NaN margins.
      if (positive_parameter(family_, j)) v = v > 0.0f ? std::log(v) : std::numeric_limits<float>::quiet_NaN();
    }
  }
}

std::vector<float> DistLoss::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = n_outputs();
  const std::span<const float> y = labels_of(info);
  // Without labels there is nothing to fit, so every margin starts at 0.
  if (!info.labels) return std::vector<float>(k, 0.0f);
  const float* w = nullptr;
  double total = static_cast<double>(y.size());
  if (info.weights) {
    // Weights that do not fit the labels leave nothing to estimate from.
    if (info.weights->size() != y.size()) return std::vector<float>(k, std::numeric_limits<float>::quiet_NaN());
    w = info.weights->data();
    total = 0.0;
    for (float x : *info.weights) total += static_cast<double>(x);
  }
  // A weight sum that is zero, negative or NaN also gives zero margins.
  if (!(total > 0.0)) return std::vector<float>(k, 0.0f);
  const std::vector<double> fitted = dist_loss::fit_margins(family_, y, w, total);
  std::vector<float> margins(k);
  for (std::size_t j = 0; j < k; ++j) margins[j] = static_cast<float>(fitted[j]);
  return margins;
}

Status DistLoss::validate_base_score(double base_score) const {
  if (family_ == DistFamily::Poisson) {
    // Poisson's single parameter is λ, so the scalar must be strictly positive; NaN fails the
    // comparison and is rejected.
    if (!(base_score > 0.0)) return fail(base_score_outside_domain());
    return {};
  }
  return fail(error::invalid_parameter(
      "base_score",
      "a scalar cannot set the several parameters of a `dist:*` objective; supply per-row `base_margin` instead"));
}

Status DistLoss::validate_info(const data::MetaInfo& info) const {
  const auto check = [&](auto&& in_support) -> Status {
    // Only the sign of each label is checked, so non-integer counts pass. NaN fails both
    // comparisons and is rejected, while the normal family accepts every label.
    for (float y : labels_of(info))
      if (!in_support(y)) return fail(labels_outside_domain());
    return {};
  };
  switch (family_) {
    case DistFamily::Normal: return {};
    case DistFamily::LogNormal:
    case DistFamily::Gamma: return check([](float y) { return y > 0.0f; });
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial: return check([](float y) { return y >= 0.0f; });
  }
  return {};
}

std::optional<std::size_t> DistLoss::split_parameter(std::uint64_t iteration) const {
  if (family_ == DistFamily::Poisson || !split_direction_) return std::nullopt;
  switch (*split_direction_) {
    // Cyclic alternates: even iterations use parameter 0, odd iterations parameter 1.
    case DistSplitDirection::Cyclic: return static_cast<std::size_t>(iteration % 2);
    case DistSplitDirection::Random:
      // The low bit of a hash of the iteration mixed with the seed, so the same seed and iteration
      // always pick the same parameter.
      return static_cast<std::size_t>(rng::splitmix64(rng::splitmix64(iteration) ^ seed_) & 1u);
    case DistSplitDirection::All: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<SplitGradient> DistLoss::split_gradient(std::uint64_t iteration,
                                                      std::span<const GradPair> gradients) const {
  const auto j = split_parameter(iteration);
  if (!j) return std::nullopt;
  SplitGradient split;
  split.per_row = 1;
  // Gradients hold two pairs per row, and column j of each row is copied out.
  const std::size_t rows = gradients.size() / 2;
  split.gradients.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) split.gradients[i] = gradients[i * 2 + *j];
  return split;
}

DefaultMetric DistLoss::default_metric() const { return DefaultMetric::nll(family_); }

}  // namespace kelvara::objective
