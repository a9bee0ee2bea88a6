/*
 * Implements the Poisson, gamma and Tweedie losses on a logarithmic link. LogLinkLoss supplies the
 * shared exponential prediction transform, the log conversion of probabilities to margins, the
 * base-score check and the log-mean intercept. Each subclass adds its gradient, its label-domain
 * check, a per-row loss for evaluation and a default metric. Gradients go through rowwise_cells,
 * whose lambda hands each row view's margins, labels, weights and output to a SIMD routine
 * covering the whole view. Poisson and Tweedie accept zero labels; gamma accepts only positive
 * ones.
 */
#include "objective/count.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "simd/gradient.hpp"

namespace kelvara::objective {
namespace {

// Absent weights become an empty span, since the SIMD gradient routines take a span rather than an
// optional.
std::span<const float> weight_span(const Weights& weights) { return weights.value_or(std::span<const float>{}); }

// Labels are scanned in order and the first rejected value fails the whole set. The accept
// predicates below use ordered comparisons, so a NaN label is always rejected.
template <class Accept>
Status check_labels(const data::MetaInfo& info, Accept accept) {
  for (float y : labels_of(info))
    if (!accept(y)) return fail(labels_outside_domain());
  return {};
}

}  // namespace

std::vector<float> log_label_mean(const data::MetaInfo& info) {
  // The mean is narrowed to float before the log, giving one value because log-link losses have a
  // single output.
  return {std::log(static_cast<float>(weighted_label_mean(info)))};
}

// For y > 0 the result is y·(ln y − m) − (y − e^m). At y = 0 it reduces to e^m, which avoids 0·ln
// 0. Example: m = 0, y = 1 gives 0·1 − (1 − 1) = 0, the minimum at a perfect prediction.
double poisson_deviance(float margin, float label) {
  const double m = margin, y = label;
  const double e = std::exp(m);
  return y > 0.0 ? (std::log(y) - m) * y - (y - e) : e;
}

void LogLinkLoss::pred_transform(std::span<float> values) const { simd::exp_in_place(values); }

std::vector<float> LogLinkLoss::base_margins_info(const data::MetaInfo& info) const { return log_label_mean(info); }

void LogLinkLoss::probs_to_margins(std::span<float> values) const {
  for (float& v : values) v = std::log(v);
}

Status LogLinkLoss::validate_base_score(double base_score) const {
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(base_score > 0.0)) return fail(base_score_outside_domain());
  return {};
}

void Poisson::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                       std::span<GradPair> out) const {
  const float delta = max_delta_step_;
  // delta is captured by value, so the lambda needs nothing from this. Each SIMD call covers
  // indices 0 to the view's size.
  rowwise_cells(1, margins, labels, 1, weights, out, [delta](const RowViews& v) {
    simd::poisson_gradient_range(v.margins, v.labels, weight_span(v.weights), delta, v.out, 0, v.margins.size());
  });
}

Status Poisson::validate_info(const data::MetaInfo& info) const {
  return check_labels(info, [](float y) { return y >= 0.0f; });
}

std::optional<PointwiseLoss> Poisson::pointwise_loss() const { return PointwiseLoss(poisson_deviance); }

DefaultMetric Poisson::default_metric() const { return DefaultMetric::plain("poisson-nloglik"); }

void Gamma::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                     std::span<GradPair> out) const {
  const float spw = scale_pos_weight_;
  rowwise_cells(1, margins, labels, 1, weights, out, [spw](const RowViews& v) {
    simd::gamma_gradient_range(v.margins, v.labels, weight_span(v.weights), spw, v.out, 0, v.margins.size());
  });
}

std::vector<float> Gamma::base_margins_info(const data::MetaInfo& info) const {
  // With scale_pos_weight within 1e-6 of 1 the loss is plain gamma, and the log of the mean is its
  // intercept. Any other weight rescales rows labelled exactly 1 (see pointwise_loss), so the
  // intercept comes from newton_intercept instead.
  if (std::fabs(scale_pos_weight_ - 1.0f) <= 1e-6f) return log_label_mean(info);
  return newton_intercept(*this, info);
}

Status Gamma::validate_info(const data::MetaInfo& info) const {
  return check_labels(info, [](float y) { return y > 0.0f; });
}

std::optional<PointwiseLoss> Gamma::pointwise_loss() const {
  const double c = scale_pos_weight_;
  return PointwiseLoss([c](float margin, float label) {
    const double m = margin, y = label;
    // The term y·e^−m + m − ln y − 1 is zero when m = ln y. Rows with a label of exactly 1.0 are
    // scaled by scale_pos_weight. Example: y = 1, m = 0, c = 2 gives (1 + 0 − 0 − 1)·2 = 0.
    return (std::exp(-m) * y + m - std::log(y) - 1.0) * (label == 1.0f ? c : 1.0);
  });
}

DefaultMetric Gamma::default_metric() const { return DefaultMetric::plain("gamma-nloglik"); }

void TweedieLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                           std::span<GradPair> out) const {
  const float rho = rho_;
  rowwise_cells(1, margins, labels, 1, weights, out, [rho](const RowViews& v) {
    simd::tweedie_gradient_range(v.margins, v.labels, weight_span(v.weights), rho, v.out, 0, v.margins.size());
  });
}

Status TweedieLoss::validate_info(const data::MetaInfo& info) const {
  return check_labels(info, [](float y) { return y >= 0.0f; });
}

std::optional<PointwiseLoss> TweedieLoss::pointwise_loss() const {
  const double rho = rho_;
  // At power 1 the general form below would divide by b = 0, so the Poisson deviance is used
  // instead.
  if (std::fabs(rho - 1.0) < 1e-9) return PointwiseLoss(poisson_deviance);
  const double a = 2.0 - rho, b = 1.0 - rho;
  return PointwiseLoss([a, b](float margin, float label) {
    const double m = margin, y = label;
    // Example with ρ = 1.5 (a = 0.5, b = −0.5), y = 1 and m = 0: 1/(−0.25) + 2 + 2 = 0.
    return std::pow(y, a) / (a * b) - std::exp(b * m) * y / b + std::exp(a * m) / a;
  });
}

DefaultMetric TweedieLoss::default_metric() const {
  // The metric computes with the power as configured in decimal (1.3, not the
  // 64-bit value of the float nearest to 1.3).
  const std::string text = fmt::format("{}", rho_);
  double power = static_cast<double>(rho_);
  // If parsing fails, from_chars leaves power unchanged, so the widened float stays as the
  // fallback. Example: 1.3f formats as "1.3" and parses to the double 1.3.
  std::from_chars(text.data(), text.data() + text.size(), power);
  return DefaultMetric::tweedie(power);
}

}  // namespace kelvara::objective
