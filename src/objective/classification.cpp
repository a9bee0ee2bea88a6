/*
 * Binary-classification losses: logistic loss for three objectives that differ only in naming,
 * transforms and default metric, plus the hinge loss. Gradients go through rowwise_cells or
 * elementwise_cells to per-cell kernels. Intercepts start from the logit of the weighted label
 * mean, and a Newton fit is used when positives are reweighted. sigmoid_in_place turns margins
 * into probabilities, and clamped_logit takes probabilities back to margins, so a probability of
 * exactly 0 or 1 still maps to a finite margin.
 */
#include "objective/classification.hpp"

#include <algorithm>
#include <cmath>

#include "simd/gradient.hpp"
#include "simd/groups.hpp"
#include "simd/scalar.hpp"
#include "simd/vec4.hpp"

namespace kelvara::objective {
namespace {

// The 32-bit floats nearest to the clamp bounds of the logit.
constexpr float kProbLow = 1e-6f;
constexpr float kProbHigh = 0.999999f;
// The smallest positive normal float: beyond the margin the hessian stays positive.
constexpr float kHingeHessFloor = 0x1p-126f;

// logit(c) = -log(1/c - 1). For example, c = 0.5 gives -log(1) = 0, and a value of 1 is clamped to
// 0.999999 first.
float clamped_logit(float p) {
  const float c = std::clamp(p, kProbLow, kProbHigh);  // NaN stays NaN
  return -std::log(1.0f / c - 1.0f);
}

// Missing weights become an empty span.
std::span<const float> weight_span(const Weights& weights) { return weights.value_or(std::span<const float>{}); }

}  // namespace

// Each four-lane group uses e = exp(-|x|) and takes 1/(e+1) for x >= 0 and e/(e+1) for x < 0, so
// the exponent never grows large. For example, x = -2 gives e ≈ 0.135 and a result of about 0.119.
// Per the header, a group outside the four-lane range goes to the capped scalar formula.
KV_VECTOR_KERNEL void sigmoid_in_place(std::span<float> values) {
  using namespace simd;
  by_groups(
      0, values.size(),
      [&](std::size_t i) KV_LAMBDA_INLINE {
        const f32x4 x = load4(values.data() + i);
        if (!exp_in_range(x)) return false;
        const f32x4 e = exp_f32x4(-abs4(x));
        store4(values.data() + i, select4(x >= 0.0f, splat(1.0f), e) / (e + 1.0f));
        return true;
      },
      [&](std::size_t a, std::size_t b) KV_LAMBDA_INLINE {
        for (std::size_t i = a; i < b; ++i)
          values[i] = 1.0f / (1.0f + std::exp(std::fmin(-values[i], scalar::kLogisticExpCap)));
      });
}

std::string_view LogisticLoss::name() const {
  switch (kind_) {
    case LogisticKind::BinaryLogistic: return "binary:logistic";
    case LogisticKind::RegLogistic: return "reg:logistic";
    // binary:logitraw leaves the switch and takes the name returned after it.
    case LogisticKind::BinaryLogitRaw: break;
  }
  return "binary:logitraw";
}

void LogisticLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                            std::span<GradPair> out) const {
  const float spw = scale_pos_weight_;
  rowwise_cells(1, margins, labels, 1, weights, out, [spw](const RowViews& v) {
    simd::logistic_gradient_range(v.margins, v.labels, weight_span(v.weights), spw, v.out, 0, v.margins.size());
  });
}

void LogisticLoss::pred_transform(std::span<float> values) const {
  if (kind_ != LogisticKind::BinaryLogitRaw) sigmoid_in_place(values);
}

void LogisticLoss::probs_to_margins(std::span<float> values) const {
  if (kind_ == LogisticKind::BinaryLogitRaw) return;
  for (float& v : values) v = clamped_logit(v);
}

std::vector<float> LogisticLoss::base_margins_info(const data::MetaInfo& info) const {
  // When scale_pos_weight is not 1, the label mean no longer minimizes the loss, so a Newton fit
  // is used. When it is 1, a mean of 0.25 gives the intercept -log(3) ≈ -1.0986.
  if (std::fabs(scale_pos_weight_ - 1.0f) > 1e-6f) return newton_intercept(*this, info);
  std::vector<float> mean{static_cast<float>(weighted_label_mean(info))};
  probs_to_margins(mean);
  return mean;
}

Status LogisticLoss::validate_base_score(double base_score) const {
  if (kind_ == LogisticKind::BinaryLogitRaw) return {};
  // The open interval is required because the logit of 0 or 1 is infinite. The negated test also
  // rejects NaN.
  if (!(base_score > 0.0 && base_score < 1.0)) return fail(base_score_outside_domain());
  return {};
}

Status LogisticLoss::validate_info(const data::MetaInfo& info) const {
  for (float y : labels_of(info))
    if (!(y >= 0.0f && y <= 1.0f)) return fail(labels_outside_domain());
  return {};
}

std::optional<PointwiseLoss> LogisticLoss::pointwise_loss() const {
  const double spw = scale_pos_weight_;
  return PointwiseLoss([spw](float margin, float label) {
    const double x = margin, y = label;
    const double s = label == 1.0f ? spw : 1.0;
    // max(x,0) + log1p(exp(-|x|)) equals log(1 + e^x) without overflow. Only labels of exactly 1
    // are scaled by scale_pos_weight. At x = 0 and y = 1, the loss is log 2 ≈ 0.693.
    return s * (std::fmax(x, 0.0) + std::log1p(std::exp(-std::fabs(x))) - x * y);
  });
}

DefaultMetric LogisticLoss::default_metric() const {
  return DefaultMetric::plain(kind_ == LogisticKind::RegLogistic ? "rmse" : "logloss");
}

void Hinge::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                     std::span<GradPair> out) const {
  elementwise_cells(margins, labels, weights, out, [](float x, float y, float w) {
    // t = 2y - 1 maps label 0 to -1 and label 1 to +1.
    const double t = static_cast<double>(y) + static_cast<double>(y) - 1.0;
    // Inside the margin, for example y = 1 and x = 0.5 where t*x = 0.5 < 1, the gradient is -t*w
    // and the hessian is w. Outside the margin, the gradient is 0 and the hessian is the smallest
    // normal float.
    if (t * static_cast<double>(x) < 1.0) return GradPair{static_cast<float>(-(t * static_cast<double>(w))), w};
    return GradPair{0.0f, kHingeHessFloor};
  });
}

void Hinge::pred_transform(std::span<float> values) const {
  // NaN > 0 is false, so NaN gives 0.
  for (float& v : values) v = v > 0.0f ? 1.0f : 0.0f;
}

DefaultMetric Hinge::default_metric() const { return DefaultMetric::plain("error"); }

}  // namespace kelvara::objective
