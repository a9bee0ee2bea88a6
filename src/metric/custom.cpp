/*
 * Checks the shapes before calling back. Predictions must be a whole multiple of a nonempty label
 * count, e.g. 6 predictions over 3 labels, two per row.
 */
#include "metric/custom.hpp"

namespace kelvara::metric {

double CustomMetric::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  if (!callback_ || labels.empty() || labels.size() > predictions.size() || predictions.size() % labels.size() != 0)
    return kNaN;
  if (weights && weights->size() != labels.size()) return kNaN;
  return callback_(predictions, labels, weights);
}

}  // namespace kelvara::metric
