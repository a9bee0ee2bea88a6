#include "metric/curve.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "data/argsort.hpp"

namespace kelvara::metric {

namespace {

// A NaN's sort key lies above +inf's or below -inf's.
bool is_nan_key(std::int32_t key) {
  return key > data::descending_key(std::numeric_limits<float>::infinity()) ||
         key < data::descending_key(-std::numeric_limits<float>::infinity());
}

}  // namespace

double Auc::eval_column(ColumnView predictions, ColumnView labels, Weights) const {
  const std::size_t n = predictions.size();
  // Ascending in the total order, stable: the complement of the descending key
  // reverses the order while ties keep their positions. The label's class rides
  // in the low bit of the position, so the walk below reads no column again.
  std::vector<data::KeyedPosition> order(n);
  for (std::size_t j = 0; j < n; ++j)
    order[j] = {~data::descending_key(predictions[j]), j << 1 | (is_positive(labels[j]) ? 1u : 0u)};
  data::sort_keyed_desc(order);

  double positives = 0.0;
  double negatives = 0.0;
  double rank_sum = 0.0;
  std::size_t m = 0;
  while (m < n) {
    // A tie group runs while the predictions compare equal (equal keys, except
    // that every NaN stands alone; -0 and +0 share a key).
    const std::int32_t key = order[m].key;
    std::size_t e = m + 1;
    if (!is_nan_key(~key)) {
      while (e < n && order[e].key == key) ++e;
    }
    const double rank = (static_cast<double>(m + 1) + static_cast<double>(e)) / 2.0;
    for (std::size_t i = m; i < e; ++i) {
      if (order[i].position & 1u) {
        positives += 1.0;
        rank_sum += rank;
      } else {
        negatives += 1.0;
      }
    }
    m = e;
  }
  if (positives > 0 && negatives > 0) return (rank_sum - positives * (positives + 1.0) / 2.0) / (positives * negatives);
  return 0.5;
}

double AucPr::eval_column(ColumnView predictions, ColumnView labels, Weights weights) const {
  const std::size_t n = predictions.size();
  const auto weight = [&](std::size_t j) { return weights ? static_cast<double>((*weights)[j]) : 1.0; };
  double g = 0.0;
  double f = 0.0;
  for (std::size_t j = 0; j < n; ++j) (is_positive(labels[j]) ? g : f) += weight(j);
  if (g <= 0 || f <= 0) return 0.0;

  const auto order = data::argsort_desc_by(n, [&](std::size_t j) { return predictions[j]; });
  double tp = 0.0;
  double fp = 0.0;
  double area = 0.0;
  std::size_t m = 0;
  while (m < n) {
    const float first = predictions[order[m]];
    double group_pos = 0.0;
    double group_neg = 0.0;
    std::size_t e = m;
    for (; e < n && (e == m || predictions[order[e]] == first); ++e)
      (is_positive(labels[order[e]]) ? group_pos : group_neg) += weight(order[e]);
    const double tp_next = tp + group_pos;
    const double fp_next = fp + group_neg;
    if (tp_next + fp_next > 0) {
      const double precision_next = tp_next / (tp_next + fp_next);
      const double precision = tp + fp > 0 ? tp / (tp + fp) : precision_next;
      area += (tp_next / g - tp / g) * (precision_next + precision) / 2.0;
    }
    tp = tp_next;
    fp = fp_next;
    m = e;
  }
  return area;
}

}  // namespace kelvara::metric
