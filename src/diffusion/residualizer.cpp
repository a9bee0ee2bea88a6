/*
 * Cross-fits mean models on the standardised labels z: the rows are shuffled with a seeded
 * generator, cut into consecutive folds of the shuffle, and each fold model trains on the other
 * folds and predicts its own, giving every row an out-of-fold prediction. Those predictions are
 * subtracted from z; each output column is then centred at its mean and divided by robust_scale.
 * Any exception during the fit becomes the error from out_of_memory_or_rethrow.
 */
#include "diffusion/residualizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "diffusion/stoppable_training.hpp"
#include "error/alloc.hpp"
#include "model/predict/predict.hpp"
#include "rng/rng.hpp"
#include "rng/splitmix.hpp"
#include "rng/tags.hpp"

namespace kelvara::diffusion {
namespace {

// A deviation at or below this value counts as vanishing in robust_scale.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// std::strong_order is a total order over doubles, NaN and signed zeros included, so the sorts
// stay well-defined on any input.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

// The residuals' scale: the deviation of the values winsorised to their 1%
// and 99% quantiles, or 1.4826 x their median absolute deviation when that
// deviation vanishes, or 1.
double robust_scale(std::vector<double> v) {
  const std::size_t n = v.size();
  std::ranges::sort(v, total_less);
  const double lo = sorted_quantile(v, 0.01);
  const double hi = sorted_quantile(v, 0.99);
  double sum = 0.0;
  for (double x : v) sum += std::clamp(x, lo, hi);
  const double mu = sum / static_cast<double>(n);
  double ss = 0.0;
  for (double x : v) {
    const double d = std::clamp(x, lo, hi) - mu;
    ss += d * d;
  }
  const double s = std::sqrt(ss / static_cast<double>(n));
  // If every value, e.g. 5, 5, 5, is equal, s is 0; the deviations from the median are then also
  // 0, so the result is 1.
  if (s > kEpsilon) return s;
  const double med = sorted_quantile(v, 0.5);
  // Reuses v for the absolute deviations from the median and sorts them again to take their
  // median.
  for (double& x : v) x = std::fabs(x - med);
  std::ranges::sort(v, total_less);
  const double mad = 1.4826 * sorted_quantile(v, 0.5);
  return mad > kEpsilon ? mad : 1.0;
}

}  // namespace

// Linear interpolation at position (n - 1) q, for at least one value and q in [0, 1]. For n = 5
// and q = 0.99, p = 3.96: sorted[3] + 0.96 (sorted[4] - sorted[3]). At q = 1, i2 is clamped to n -
// 1.
double sorted_quantile(std::span<const double> sorted, double q) {
  const std::size_t n = sorted.size();
  const double p = static_cast<double>(n - 1) * q;
  const std::size_t i = static_cast<std::size_t>(std::floor(p));
  const std::size_t i2 = std::min(i + 1, n - 1);
  return sorted[i] + (p - static_cast<double>(i)) * (sorted[i2] - sorted[i]);
}

Result<FittedResidualizer> fit_residualizer(const ResidualizerParams& params, const data::DMatrix& data,
                                            std::span<double> z, std::size_t n_outputs, std::uint64_t seed,
                                            const pool::StopCheck& stop) try {
  const std::uint64_t n = data.n_rows();
  if (n < kResidualizerMinRows) {
    return fail(error::invalid_data(
        "data", fmt::format("cross-fitted residualization needs at least {} rows, got {}; set `residualizer` to `None`",
                            kResidualizerMinRows, n)));
  }
  // The fold makers' rule: a fold needs a row. (Fewer folds than asked for
  // run when folds of 40 rows would not fill them all.)
  if (params.folds > n) {
    return fail(error::invalid_parameter("residualizer.folds",
                                         fmt::format("more folds than rows ({} folds, {} rows)", params.folds, n)));
  }
  // With n = 100 and 5 folds asked, n / 40 = 2, so 2 folds run; the 80-row minimum keeps at least
  // 2 once folds is at least 2.
  const std::uint64_t k = std::min<std::uint64_t>(params.folds, n / 40);
  std::vector<std::uint64_t> shuffled(n);
  std::iota(shuffled.begin(), shuffled.end(), std::uint64_t{0});
  // The seed is XORed with a fixed tag and mixed through splitmix64, so the same seed always gives
  // the same shuffle.
  rng::Rng(rng::splitmix64(seed ^ rng::tag::kDiffusionFit2)).shuffle(shuffled);

  const std::uint64_t base = n / k;
  // For n = 103 and k = 2: base 51 and larger 1, so fold 0 holds 52 rows and fold 1 holds 51,
  // adding up to n.
  const std::uint64_t larger = n - base * k;  // folds holding one row more
  std::vector<double> oof(z.size());
  std::vector<std::uint8_t> in_fold(n);
  FittedResidualizer out;
  std::uint64_t begin = 0;
  for (std::uint64_t f = 0; f < k; ++f) {
    const std::uint64_t size = base + (f < larger ? 1 : 0);
    const std::span<const std::uint64_t> fold(shuffled.data() + begin, size);
    begin += size;
    // in_fold marks the current fold's rows and is cleared on each pass, so the training rows are
    // every other row in ascending order.
    std::ranges::fill(in_fold, 0);
    for (std::uint64_t r : fold) in_fold[r] = 1;
    std::vector<std::uint64_t> train_rows;
    train_rows.reserve(n - size);
    for (std::uint64_t r = 0; r < n; ++r) {
      if (!in_fold[r]) train_rows.push_back(r);
    }
    // Each training row's labels are copied from z as floats, in train_rows order.
    std::vector<float> labels(train_rows.size() * n_outputs);
    for (std::size_t i = 0; i < train_rows.size(); ++i) {
      for (std::size_t j = 0; j < n_outputs; ++j)
        labels[i * n_outputs + j] = static_cast<float>(z[train_rows[i] * n_outputs + j]);
    }
    data::DMatrix picked = KV_TRY(data.select_rows(train_rows));
    const data::DMatrix train = KV_TRY(std::move(picked).with_label_matrix(labels, n_outputs));
    model::BoostedModel fold_model = KV_TRY(train_stoppable(params.training, train, params.num_boost_round, stop));
    const data::DMatrix held = KV_TRY(data.select_rows(fold));
    const model::PredictionArray margins = KV_TRY(predict_margin(fold_model, held, std::nullopt));
    for (std::size_t i = 0; i < fold.size(); ++i) {
      for (std::size_t j = 0; j < n_outputs; ++j) {
        // Predictions come back in the fold's row order and are scattered to each row's original
        // position through fold[i].
        oof[fold[i] * n_outputs + j] = static_cast<double>(margins.values[i * n_outputs + j]);
      }
    }
    out.models.push_back(std::move(fold_model));
  }

  // Every row lies in exactly one fold, so every out-of-fold entry has been written before this
  // subtraction.
  for (std::size_t i = 0; i < z.size(); ++i) z[i] -= oof[i];
  out.center.resize(n_outputs);
  out.scale.resize(n_outputs);
  std::vector<double> column(n);
  for (std::size_t j = 0; j < n_outputs; ++j) {
    double sum = 0.0;
    for (std::uint64_t r = 0; r < n; ++r) sum += z[r * n_outputs + j];
    // The centre is a plain mean; only the scale is robust.
    const double center = sum / static_cast<double>(n);
    for (std::uint64_t r = 0; r < n; ++r) column[r] = z[r * n_outputs + j] - center;
    const double scale = robust_scale(column);
    // The column is already centred, so each z becomes (z - center) / scale.
    for (std::uint64_t r = 0; r < n; ++r) z[r * n_outputs + j] = column[r] / scale;
    out.center[j] = center;
    out.scale[j] = scale;
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::diffusion
