/*
 * Validation and scoring for the multiclass metrics: every label must be an integral class index
 * below num_class, and predictions hold num_class values per label. validate_info reports bad
 * labels as errors, while fits makes eval return NaN for the same problems, so evaluation itself
 * does not fail. MLogLoss passes the weighted sum to a scalar kernel; MError counts argmax
 * mismatches in a loop.
 */
#include "metric/multiclass.hpp"

#include <fmt/format.h>

#include <cmath>

#include "error/number.hpp"
#include "simd/scalar.hpp"

namespace kelvara::metric {

// For example, with num_class 3, the label 2.0 passes, while 2.5, -1 and 3.0 fail; NaN fails the
// first comparison.
bool is_class_index(float label, std::uint64_t num_class) {
  // The comparison in 64 bits keeps the conversion below in range.
  return label >= 0.0f && label == std::trunc(label) && static_cast<double>(label) < static_cast<double>(num_class) &&
         static_cast<std::uint64_t>(label) < num_class;
}

Status MulticlassMetric::validate_info(const data::MetaInfo& info) const {
  KV_CHECK(Metric::validate_info(info));
  for (float label : info.labels.value_or(std::span<const float>{})) {
    if (!is_class_index(label, num_class_)) {
      return fail(
          error::invalid_data("labels", fmt::format("metric `{}` reads labels as class indices in 0..{}, got {}",
                                                    name(), num_class_, error::format_number(label))));
    }
  }
  return {};
}

bool MulticlassMetric::fits(std::span<const float> predictions, std::span<const float> labels,
                            const Weights& weights) const {
  std::uint64_t cells = 0;
  // The product labels × num_class is checked for overflow so that a wrapped value cannot match
  // predictions.size() by accident.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(labels.size()), num_class_, &cells) ||
      cells != predictions.size())
    return false;
  // Weights are per row, one per label.
  if (weights && weights->size() != labels.size()) return false;
  for (float label : labels) {
    if (!is_class_index(label, num_class_)) return false;
  }
  return true;
}

double MLogLoss::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  if (!fits(predictions, labels, weights)) return kNaN;
  const auto s = simd::scalar::multiclass_log_loss(predictions, labels, weights.value_or(std::span<const float>{}),
                                                   num_class(), 0, labels.size());
  // Only a total at or below zero gives 0; a NaN total stays NaN.
  return s.total <= 0 ? 0.0 : s.sum / s.total;
}

// Ties keep the earlier class: the row {0.2, 0.4, 0.4} gives class 1.
std::size_t predicted_class(std::span<const float> row) {
  std::size_t best = 0;
  for (std::size_t c = 1; c < row.size(); ++c) {
    if (row[c] > row[best]) best = c;
  }
  return best;
}

double MError::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  if (!fits(predictions, labels, weights)) return kNaN;
  const std::size_t k = num_class();
  double sum = 0.0;
  double total = 0.0;
  for (std::size_t r = 0; r < labels.size(); ++r) {
    // Row r's predictions occupy positions r*k to r*k+k-1. The cast of the label is exact because
    // fits accepted only integral indices below k.
    const bool wrong = predicted_class(predictions.subspan(r * k, k)) != static_cast<std::size_t>(labels[r]);
    const double w = weights ? static_cast<double>((*weights)[r]) : 1.0;
    sum += w * (wrong ? 1.0 : 0.0);
    total += w;
  }
  // Example: weights {1, 3} with only the second row wrong give 3/4. A total weight at or below
  // zero gives 0.
  return total <= 0 ? 0.0 : sum / total;
}

}  // namespace kelvara::metric
