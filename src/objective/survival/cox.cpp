#include "objective/survival/cox.hpp"

#include <cmath>
#include <cstdint>

#include "data/argsort.hpp"

namespace kelvara::objective {

std::vector<std::size_t> abs_label_order(std::span<const float> labels) {
  // Ascending magnitude is descending -|y|; a NaN magnitude, being a negative NaN
  // then, sorts after every number, as its magnitude bits say.
  return data::argsort_desc_by(labels.size(), [labels](std::size_t i) { return -std::fabs(labels[i]); });
}

void Cox::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                   std::span<GradPair> out) const {
  const std::size_t n = labels.size();
  if (n == 0) return;
  if (margins.size() < n || out.size() < n || (weights && weights->size() < n)) return;  // broken caller invariant
  const std::vector<std::size_t> order = abs_label_order(labels);

  // x = e^s by position, and the risk set of each position as the suffix sum over
  // the positions from its first tied row on. Summing from the latest time back
  // means no row is ever subtracted, so a dominant row cannot cancel the rest.
  std::vector<double> x(n);
  std::vector<double> risk(n);
  for (std::size_t p = 0; p < n; ++p) x[p] = std::exp(static_cast<double>(margins[order[p]]));
  double suffix = 0.0;
  for (std::size_t p = n; p-- > 0;) {
    suffix += x[p];
    risk[p] = suffix;
  }

  double a = 0.0;  // sum of 1/R over the events met so far
  double b = 0.0;  // sum of 1/R^2
  double t_prev = 0.0;
  double r = risk[0];
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = order[p];
    const double t = std::fabs(static_cast<double>(labels[i]));
    if (t_prev < t) r = risk[p];  // a later time: the rows of earlier times have left
    const bool event = labels[i] > 0.0f;
    if (event) {
      a += 1.0 / r;
      b += 1.0 / (r * r);
    }
    const double w = weights ? static_cast<double>((*weights)[i]) : 1.0;
    const double xi = x[p];
    out[i].grad = static_cast<float>((xi * a - (event ? 1.0 : 0.0)) * w);
    out[i].hess = static_cast<float>((xi * a - xi * xi * b) * w);
    t_prev = t;
  }
}

void Cox::pred_transform(std::span<float> values) const {
  for (float& v : values) v = std::exp(v);
}

void Cox::probs_to_margins(std::span<float> values) const {
  for (float& v : values) v = std::log(v);
}

Status Cox::validate_base_score(double base_score) const {
  if (!(base_score > 0.0)) return fail(base_score_outside_domain());
  return {};
}

DefaultMetric Cox::default_metric() const { return DefaultMetric::plain("cox-nloglik"); }

}  // namespace kelvara::objective
