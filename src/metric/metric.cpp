/*
 * Default metric steps: eval_info reads labels, weights and groups from a data set's metadata and
 * passes them to eval_grouped, which by default drops the groups and calls eval.
 */
#include "metric/metric.hpp"

#include <fmt/format.h>

#include <limits>

namespace kelvara::metric {

double Metric::eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                            const data::GroupInfo*) const {
  return eval(predictions, labels, weights);
}

double Metric::eval_info(std::span<const float> predictions, const data::MetaInfo& info) const {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (!info.check_layout()) return nan;
  // With several label columns, weights are per cell and groups are dropped. The outer optional
  // empty means the cell weights failed (NaN); the inner optional empty means unweighted.
  if (info.labels && info.n_targets > 1) {
    auto cells = info.cell_weights();
    if (!cells) return nan;
    Weights weights;
    if (*cells) weights = std::span<const float>(**cells);
    return eval_grouped(predictions, *info.labels, weights, nullptr);
  }
  return eval_grouped(predictions, info.labels.value_or(std::span<const float>{}), info.weights, info.groups);
}

Status Metric::validate_info(const data::MetaInfo& info) const {
  // Zero rows pass even without labels.
  if (info.n_rows == 0 || (info.labels && !info.labels->empty())) return {};
  return fail(error::invalid_data("labels", fmt::format("missing; metric `{}` needs labels", name())));
}

std::optional<std::uint64_t> Metric::prediction_width(const data::MetaInfo& info) const {
  return info.labels ? info.n_targets : 1;
}

}  // namespace kelvara::metric
