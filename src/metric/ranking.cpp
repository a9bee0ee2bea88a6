/*
 * Scores ranking metrics per query group. eval_grouped splits the rows into group ranges and
 * scores each group through the subclass's group_value, in parallel when there is enough work. It
 * then averages the values weighted by each group's first-row weight, and finish adjusts that
 * mean. NDCG, MAP and precision rank each group by descending prediction and read the labels at
 * the top places. Precision also needs 0/1 labels and folds the weight into its own group value.
 */
#include "metric/ranking.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "data/argsort.hpp"
#include "data/group_ranges.hpp"
#include "pool/pool.hpp"

namespace kelvara::metric {
namespace {

// Groups are scored in parallel only when there is enough work to share.
constexpr std::size_t kParallelRows = 4096;

// Without a cutoff every row counts. For 5 rows, a cutoff of 3 gives 3 places and a cutoff of 10
// gives 5.
std::size_t places(std::size_t n, std::optional<std::uint64_t> cutoff) {
  return cutoff ? static_cast<std::size_t>(std::min<std::uint64_t>(n, *cutoff)) : n;
}

// Place 0 gets 1/log2(2) = 1, and place 1 gets 1/log2(3) ≈ 0.63.
double discount(std::size_t place) { return 1.0 / std::log2(static_cast<double>(place + 2)); }

// A label of 2 gives a gain of 3; a label of 0 gives 0.
double gain(float label) { return std::exp2(static_cast<double>(label)) - 1.0; }

// Total-order key of a 64-bit float: integer order equals the IEEE 754 total order.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  // For a negative value, bits>>63 is all ones, and the unsigned shift turns it into a mask of
  // every bit except the sign. XOR with this mask reverses the order among negatives, while
  // positives stay unchanged; -0.0 therefore sorts below +0.0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

double RankingMetric::eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                                   const data::GroupInfo* groups) const {
  // Ranking reads one prediction per label; mismatched sizes give NaN.
  if (predictions.size() != labels.size()) return kNaN;
  if (weights && weights->size() != labels.size()) return kNaN;
  if (!labels_fit(labels)) return kNaN;

  const auto ranges = data::group_ranges(labels.size(), groups);
  const auto group_weight = [&](std::size_t g) {
    // A group's weight is the weight of its first row; the weights of its other rows are not read.
    return weights ? static_cast<double>((*weights)[ranges[g].first]) : 1.0;
  };
  std::vector<double> values(ranges.size(), 0.0);
  const auto score = [&](std::size_t g) {
    const double w = group_weight(g);
    // Zero-weight groups are skipped here and again in the average, so they neither count nor cost
    // time.
    if (w == 0) return;
    const auto [b, e] = ranges[g];
    values[g] = group_value(predictions.subspan(b, e - b), labels.subspan(b, e - b), w);
  };
  // Each task writes only its own values[g] slot, so parallel scoring needs no lock.
  if (ranges.size() > 1 && labels.size() >= kParallelRows && pool::current_threads() > 1) {
    pool::for_chunks(ranges.size(), 1, 0, [&](std::size_t g, std::size_t) { score(g); });
  } else {
    for (std::size_t g = 0; g < ranges.size(); ++g) score(g);
  }

  double sum = 0.0;
  double total = 0.0;
  for (std::size_t g = 0; g < ranges.size(); ++g) {
    const double w = group_weight(g);
    if (w == 0) continue;
    // Precision has already multiplied its value by the weight; multiplying again would apply the
    // weight twice.
    sum += weighted_values() ? values[g] : w * values[g];
    total += w;
  }
  // When every group has zero weight the mean is 0, before finish is applied.
  return finish(total > 0 ? sum / total : 0.0);
}

double ideal_dcg(std::span<const float> labels, std::size_t k) {
  std::vector<double> sorted(labels.begin(), labels.end());
  k = std::min(k, sorted.size());
  const auto descending = [](double a, double b) { return total_order_key(a) > total_order_key(b); };
  // Values with equal keys are identical, so any sort gives the same first k.
  if (k < sorted.size() / 2) {
    std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end(), descending);
  } else {
    std::sort(sorted.begin(), sorted.end(), descending);
  }
  double dcg = 0.0;
  // The gain is written out as exp2(label) - 1, the same formula gain() uses.
  for (std::size_t i = 0; i < k; ++i) dcg += (std::exp2(sorted[i]) - 1.0) * discount(i);
  return dcg;
}

double Ndcg::group_value(std::span<const float> predictions, std::span<const float> labels, double) const {
  const std::size_t k = places(labels.size(), cutoff_);
  const auto order = data::argsort_desc_top(predictions, k);
  double dcg = 0.0;
  for (std::size_t i = 0; i < k; ++i) dcg += gain(labels[order[i]]) * discount(i);
  const double idcg = ideal_dcg(labels, k);
  // A group whose labels give no positive gain has an IDCG of 0 and scores 0. For example, with
  // labels {0, 1} and label 1 ranked second, DCG is 0.63, IDCG is 1 and the score is 0.63.
  return idcg > 0 ? dcg / idcg : 0.0;
}

double MeanAveragePrecision::group_value(std::span<const float> predictions, std::span<const float> labels,
                                         double) const {
  // Relevant rows beyond the cutoff still count in the denominator.
  const auto relevant =
      static_cast<std::size_t>(std::count_if(labels.begin(), labels.end(), [](float y) { return y > 0; }));
  // A group with no relevant rows scores 0 but still counts in the weighted mean.
  if (relevant == 0) return 0.0;
  const std::size_t k = places(labels.size(), cutoff_);
  const auto order = data::argsort_desc_top(predictions, k);
  double hits = 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    if (labels[order[i]] > 0) {
      hits += 1.0;
      // Example: with relevant rows at places 1 and 3 out of 2 relevant rows, the sum is 1/1 + 2/3
      // and the result is about 0.83.
      sum += hits / static_cast<double>(i + 1);
    }
  }
  return sum / static_cast<double>(relevant);
}

bool Precision::labels_fit(std::span<const float> labels) const {
  constexpr float eps = 1e-6f;
  // Labels within 1e-6 of 0 or 1 pass. Any other label makes eval_grouped return NaN.
  return std::all_of(labels.begin(), labels.end(),
                     [](float y) { return std::fabs(y) < eps || std::fabs(y - 1.0f) < eps; });
}

double Precision::group_value(std::span<const float> predictions, std::span<const float> labels, double weight) const {
  const std::size_t m = places(labels.size(), k_);
  const auto order = data::argsort_desc_top(predictions, m);
  const auto w = static_cast<float>(weight);
  double sum = 0.0;
  // The weight multiplies the label in float before widening. For example, with 3 places, two
  // labels of 1 and weight 2, the sum is 4 and the value is 4/3.
  for (std::size_t i = 0; i < m; ++i) sum += static_cast<double>(w * labels[order[i]]);
  // m is 0 only for an empty group.
  return m == 0 ? 0.0 : sum / static_cast<double>(m);
}

// fmin takes the number when the mean is NaN.
double Precision::finish(double mean) const { return std::fmin(mean, 1.0); }

}  // namespace kelvara::metric
