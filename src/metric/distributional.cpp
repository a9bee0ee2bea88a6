/*
 * Scores each row's label under its predicted distribution in parallel chunks, writing into a
 * per-row vector. It then sums that vector serially in row order, so the result does not depend on
 * how the rows were split into tasks.
 */
#include "metric/distributional.hpp"

#include <vector>

#include "pool/pool.hpp"

namespace kelvara::metric {
namespace {

// Rows per parallel task; the count walks make single rows costly enough.
constexpr std::size_t kRowsPerTask = 512;

}  // namespace

double DistMetric::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  const std::size_t width = parameters();
  std::size_t cells = 0;
  // Each row owns width consecutive predictions; the overflow check stops a wrapped product from
  // passing as a matching size.
  if (__builtin_mul_overflow(labels.size(), width, &cells) || cells != predictions.size()) return kNaN;
  if (weights && weights->size() != labels.size()) return kNaN;

  const std::size_t n = labels.size();
  std::vector<double> scores(n, 0.0);
  pool::for_chunks(n, kRowsPerTask, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      if (weights && (*weights)[r] == 0) continue;
      const float* p = predictions.data() + r * width;
      // The one-parameter family gets 0 as its unused second parameter.
      const objective::Dist dist{family(), p[0], width > 1 ? static_cast<double>(p[1]) : 0.0};
      scores[r] = score(dist, labels[r]);
    }
  });
  double sum = 0.0;
  double total = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    if (weights) {
      const double w = (*weights)[r];
      if (w == 0) continue;
      sum += w * scores[r];
      total += w;
    } else {
      sum += scores[r];
    }
  }
  // Unweighted, every row counts once. Weighted rows of weight 0 join neither sum, and a zero
  // total returns 0 rather than dividing.
  if (!weights) total = static_cast<double>(n);
  return total > 0 ? sum / total : 0.0;
}

}  // namespace kelvara::metric
