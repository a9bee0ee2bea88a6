/*
 * Evaluation for the quantile and expectile metrics. eval wraps its flat labels and weights in
 * metadata with one label column per row, then defers to eval_info. eval_info derives the number
 * of label columns from the label count, requires one prediction per label cell and level, and
 * averages the chosen 32-bit loss through level_mean.
 */
#include "metric/quantile.hpp"

namespace kelvara::metric {
namespace {

// Σ w * loss (product in 32 bits) and Σ w over rows, levels and columns.
template <class LossFn>
double level_mean(std::span<const float> predictions, std::span<const float> labels, const Weights& weights,
                  std::size_t rows, std::size_t targets, const std::vector<float>& levels, LossFn loss) {
  double sum = 0.0;
  double total = 0.0;
  const std::size_t n_levels = levels.size();
  for (std::size_t r = 0; r < rows; ++r) {
    const float w = weights ? (*weights)[r] : 1.0f;
    const float* y = labels.data() + r * targets;
    const float* block = predictions.data() + r * targets * n_levels;
    for (std::size_t j = 0; j < n_levels; ++j) {
      const float alpha = levels[j];
      for (std::size_t t = 0; t < targets; ++t) {
        sum += static_cast<double>(w * loss(alpha, y[t], block[j * targets + t]));
        // Every level and column cell adds the row weight to the total, so the result is a mean
        // over cells rather than over rows.
        total += static_cast<double>(w);
      }
    }
  }
  return total > 0 ? sum / total : 0.0;
}

}  // namespace

double LevelMetric::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  data::MetaInfo info;
  info.n_rows = labels.size();
  info.labels = labels;
  info.weights = weights;
  return eval_info(predictions, info);
}

double LevelMetric::eval_info(std::span<const float> predictions, const data::MetaInfo& info) const {
  if (!info.labels || info.labels->empty() || info.n_rows == 0) return kNaN;
  const auto labels = *info.labels;
  // For example, 6 labels over 3 rows give 2 columns; with 2 levels, predictions must then hold 12
  // values.
  if (labels.size() % info.n_rows != 0) return kNaN;
  const std::size_t targets = labels.size() / info.n_rows;
  const std::size_t n_levels = levels_.size();
  std::size_t cells = 0;
  if (__builtin_mul_overflow(labels.size(), n_levels, &cells) || cells != predictions.size()) return kNaN;
  // Weights are per row, not per cell.
  if (info.weights && info.weights->size() != info.n_rows) return kNaN;

  return loss_ == Loss::Pinball
             ? level_mean(predictions, labels, info.weights, info.n_rows, targets, levels_, pinball_loss)
             : level_mean(predictions, labels, info.weights, info.n_rows, targets, levels_, expectile_loss);
}

std::optional<std::uint64_t> LevelMetric::prediction_width(const data::MetaInfo& info) const {
  const std::uint64_t columns = info.labels ? info.n_targets : 1;
  // For example, 2 label columns with 3 levels give 6 predictions per row.
  return columns * levels_.size();
}

float pinball_loss(float alpha, float y, float p) {
  // Written without a branch on d so that a NaN difference stays NaN.
  const float d = y - p;
  const float s = d >= 0.0f ? 1.0f : 0.0f;
  // Example with alpha 0.9 and y 5: p 3 gives d 2, s 1 and a loss of 1.8; p 7 gives d -2, s 0 and
  // a loss of 0.2.
  return d * (alpha * s) - d * ((1.0f - alpha) * (1.0f - s));
}

float expectile_loss(float alpha, float y, float p) {
  const float d = p - y;
  // Here d is p minus y, the reverse of pinball's sign, so alpha still weights under-prediction.
  // With alpha 0.9 and y 5, p 3 gives 3.6 and p 7 gives 0.4.
  return d < 0.0f ? d * d * alpha : d * d * (1.0f - alpha);
}

}  // namespace kelvara::metric
