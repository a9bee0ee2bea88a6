/*
 * Gives the default behaviours of Loss and the helpers shared by the losses. The gradient entry
 * points form a chain, gradient_info_at to gradient_info to gradient_grouped to gradient, in which
 * each default drops the iteration, unpacks the meta or ignores the groups. newton_intercept
 * drives a loss through gradient_info at zero margins, then fit_stump, then the loss's
 * output-space transforms. The error builders give the shared refusal texts for labels and
 * base_score.
 */
#include "objective/loss.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvara::objective {

void Loss::gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                            const data::GroupInfo*, std::span<GradPair> out) const {
  gradient(margins, labels, weights, out);
}

void Loss::gradient_info(std::span<const float> margins, const data::MetaInfo& info, std::span<GradPair> out) const {
  gradient_grouped(margins, labels_of(info), info.weights, info.groups, out);
}

void Loss::gradient_info_at(std::span<const float> margins, const data::MetaInfo& info, std::uint64_t,
                            std::span<GradPair> out) const {
  gradient_info(margins, info, out);
}

bool Loss::const_hess() const { return false; }
void Loss::pred_transform(std::span<float>) const {}
// A loss that overrides gradient_info or its transforms changes this default intercept, because
// newton_intercept calls back into them.
std::vector<float> Loss::base_margins_info(const data::MetaInfo& info) const { return newton_intercept(*this, info); }
// Overriding pred_transform alone also changes eval_transform and margins_to_probs, since both
// forward to it.
void Loss::eval_transform(std::span<float> values) const { pred_transform(values); }
void Loss::probs_to_margins(std::span<float>) const {}
Status Loss::validate_base_score(double) const { return {}; }
void Loss::margins_to_probs(std::span<float> values) const { pred_transform(values); }
Status Loss::validate_info(const data::MetaInfo&) const { return {}; }
bool Loss::requires_labels() const { return true; }
std::optional<SplitGradient> Loss::split_gradient(std::uint64_t, std::span<const GradPair>) const {
  return std::nullopt;
}
std::optional<PointwiseLoss> Loss::pointwise_loss() const { return std::nullopt; }

std::vector<float> fit_stump(std::span<const GradPair> gradients, std::size_t n) {
  std::vector<double> g(n, 0.0), h(n, 0.0);
  // The integer division drops a trailing partial row, and n = 0 gives zero rows and an empty
  // result.
  const std::size_t rows = n == 0 ? 0 : gradients.size() / n;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      g[k] += static_cast<double>(gradients[r * n + k].grad);
      h[k] += static_cast<double>(gradients[r * n + k].hess);
    }
  }
  std::vector<float> step(n);
  for (std::size_t k = 0; k < n; ++k) {
    // fmax takes the floor when H is NaN.
    step[k] = static_cast<float>(-g[k] / std::fmax(h[k], 1e-6));
  }
  return step;
}

double weighted_label_mean(const data::MetaInfo& info) {
  const std::span<const float> y = labels_of(info);
  if (info.weights) {
    const std::span<const float> w = *info.weights;
    double total = 0.0;
    for (float x : w) total += static_cast<double>(x);
    // A NaN or non-positive total weight yields 0 rather than a division by it.
    if (!(total > 0.0)) return 0.0;
    // Only indices present in both spans contribute. Example: y {1, 3} and w {1, 3} give total 4
    // and a mean of 1/4·1 + 3/4·3 = 2.5.
    const std::size_t n = std::min(y.size(), w.size());
    double mean = 0.0;
    // Divide first so that large totals do not overflow the running sum.
    for (std::size_t i = 0; i < n; ++i) mean += static_cast<double>(y[i]) / total * static_cast<double>(w[i]);
    return mean;
  }
  // With no labels n is 0, the loop never runs, and the mean stays 0.
  const double n = static_cast<double>(y.size());
  double mean = 0.0;
  for (float x : y) mean += static_cast<double>(x) / n;
  return mean;
}

std::vector<float> newton_intercept(const Loss& loss, const data::MetaInfo& info) {
  const std::vector<float> impossible{std::numeric_limits<float>::quiet_NaN()};
  if (!info.check_layout()) return impossible;
  // Without labels there is nothing to step towards (and nothing to read).
  if (!info.labels && info.n_rows > 0) return impossible;
  const std::vector<float> margins(info.n_rows, 0.0f);
  std::vector<GradPair> gradients(info.n_rows);
  loss.gradient_info(margins, info, gradients);
  std::vector<float> step = fit_stump(gradients, 1);
  // The step passes into output space through pred_transform and back through probs_to_margins.
  // With the default identity transforms it is returned unchanged.
  loss.pred_transform(step);
  loss.probs_to_margins(step);
  return step;
}

KelvaraError labels_outside_domain() { return error::invalid_data("labels", "outside the objective's valid domain"); }

KelvaraError label_columns_mismatch(std::uint64_t columns, std::uint64_t modelled) {
  return error::invalid_data("labels", fmt::format("{} label columns but the objective models {}", columns, modelled));
}

KelvaraError base_score_outside_domain() {
  return error::invalid_parameter("base_score", "is outside the objective's valid output domain");
}

}  // namespace kelvara::objective
