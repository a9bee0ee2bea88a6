/*
 * Builds the noised regression set of a diffusion or flow-matching fit. TrainingSet::build checks
 * the requested size, draws one time per example with draw_times, then for each repeat and each
 * source row copies the features, writes t, and lets Noiser fill the noised inputs and the labels.
 * Times come either from a normal draw of the log noise scale, mapped back to t through
 * LogNoiseGrid and interpolate, or from a uniform draw; flow methods also pin a few examples to
 * kTimeMax. Every draw comes from the one NoiseStream in a fixed order, so the same seed and the
 * same calls give the same set.
 */
#include "diffusion/training_set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "diffusion/process.hpp"
#include "diffusion/schedule.hpp"
#include "training/validate.hpp"

namespace kelvara::diffusion {
namespace {

// Every size refusal is reported against the n_repeats parameter.
KelvaraError size_error(std::string message) { return error::invalid_parameter("n_repeats", std::move(message)); }

// Returns m times in example order. Under LogNoiseNormal sampling each time is the grid time whose
// ln noise scale matches a clamped normal draw. Otherwise each time is uniform.
std::vector<double> draw_times(const Method& method, std::size_t m, NoiseStream& stream) {
  std::vector<double> times(m);
  const TimeSampling& sampling = method.time_sampling();
  if (const auto* normal = std::get_if<LogNoiseNormal>(&sampling.kind)) {
    const LogNoiseGrid grid = LogNoiseGrid::of(method);
    const double lo = grid.log_scales.front();
    const double hi = grid.log_scales.back();
    for (double& t : times) {
      double lambda = normal->mean + normal->std * stream.normal();
      // Clamping to the grid's first and last ln scale keeps interpolate from extrapolating, so a
      // tail draw maps to an end time of the grid rather than past it.
      if (lambda <= lo) lambda = lo;
      if (lambda >= hi) lambda = hi;
      t = interpolate(lambda, grid);
    }
    return times;
  }
  // Uniform times cover [kTimeMin, kTimeMin + 0.99999), the same span the grid's evenly spaced
  // points step through.
  for (double& t : times) t = stream.uniform() * 0.99999 + kTimeMin;
  // With m == 0 the clamp below would get a lower bound above its upper bound, so zero examples
  // return before it.
  if (method.flow() == nullptr || m == 0) return times;
  // Flow matching sees exact noise at a few examples: k distinct examples,
  // picked by a partial Fisher-Yates shuffle, move to t = 1.
  const std::size_t k = std::clamp<std::size_t>(static_cast<std::size_t>(0.05 * static_cast<double>(m)), 1, m);
  // k is 5% of m truncated, with a floor of one: m = 100 gives 5, and m = 10 gives 0, which is
  // raised to 1.
  std::vector<std::uint32_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i < k; ++i) {
    // j is drawn from the not-yet-chosen tail [i, m), so the k chosen indices are distinct.
    const std::size_t j = i + static_cast<std::size_t>(stream.below(m - i));
    std::swap(order[i], order[j]);
    times[order[i]] = kTimeMax;
  }
  return times;
}

// Inputs and labels of one example's outputs; `x` and `label` point at its
// n_outputs slots.
struct Noiser {
  const Method& method;
  std::size_t last_column;  // the ln sigma column

  // Draws one normal eps per output, in output order. For a score SDE, x_t = alpha*y + sigma*eps
  // with label -eps, unless Edm applies its scaling. For a flow path, x_t = s*eps + a*y with label
  // ds*eps + da*y.
  void fill(double t, std::span<const double> y, float* row, float* label, NoiseStream& stream) const {
    if (const ScoreConfig* score = method.score()) {
      const SdeAt q = sde_at(score->sde, t);
      // Only score models with the noise-level feature write this column.
      if (score->noise_level_feature) row[last_column] = static_cast<float>(std::log(q.sigma));
      const auto* edm = std::get_if<Edm>(&score->parameterization);
      for (std::size_t j = 0; j < y.size(); ++j) {
        const double eps = stream.normal();
        const double xt = q.sigma * eps + q.alpha * y[j];
        if (edm == nullptr) {
          row[j] = static_cast<float>(xt);
          label[j] = static_cast<float>(-eps);
          continue;
        }
        const double d = edm->sigma_data;
        const double c = q.sigma * q.sigma + d * d;
        row[j] = static_cast<float>(xt * (1.0 / std::sqrt(c)));
        // With c = sigma^2 + sigma_data^2, the input is x_t / sqrt(c) and the label is (y -
        // x_t*d^2/c) / (sigma*d/sqrt(c)). For example, sigma = d gives c = 2d^2, input x_t/(d*sqrt
        // 2) and label (y - x_t/2)/(d/sqrt 2).
        label[j] = static_cast<float>((y[j] - xt * (d * d) / c) / (q.sigma * d / std::sqrt(c)));
      }
      return;
    }
    const PathAt q = path_at(method.flow()->path, t);
    for (std::size_t j = 0; j < y.size(); ++j) {
      const double eps = stream.normal();
      row[j] = static_cast<float>(q.s * eps + q.a * y[j]);
      label[j] = static_cast<float>(q.ds * eps + q.da * y[j]);
    }
  }
};

}  // namespace

// The first kSize - 1 times step evenly from kTimeMin by 0.99999/1023, and the last is exactly
// kTimeMax. Each ln scale comes from the score's SDE sigma or from the flow path's log scale.
// interpolate relies on these scales ascending.
LogNoiseGrid LogNoiseGrid::of(const Method& method) {
  LogNoiseGrid grid;
  for (std::size_t k = 0; k + 1 < kSize; ++k) grid.times[k] = static_cast<double>(k) * (0.99999 / 1023.0) + kTimeMin;
  grid.times[kSize - 1] = kTimeMax;
  for (std::size_t k = 0; k < kSize; ++k) {
    const double t = grid.times[k];
    grid.log_scales[k] =
        method.score() ? std::log(sde_sigma(method.score()->sde, t)) : path_log_scale(method.flow()->path, t);
  }
  return grid;
}

// Finds a, the number of scales below x, then interpolates linearly between grid points a - 1 and
// a. For example, x midway between l[a-1] and l[a] gives the midpoint of their times.
double interpolate(double x, const LogNoiseGrid& grid) {
  const auto& l = grid.log_scales;
  // Entries below x by a branch-free lower bound: halving steps, then one
  // last comparison.
  std::size_t a = 0;
  for (std::size_t step = LogNoiseGrid::kSize / 2; step >= 1; step /= 2) a += (l[a + step - 1] < x) ? step : 0;
  // The halving steps sum to at most kSize - 1. This last comparison lets a reach kSize when x
  // exceeds every entry.
  a += (l[a] < x) ? 1 : 0;
  // Clamping to [1, kSize - 1] keeps both a - 1 and a valid indices at either end of the grid.
  a = std::clamp<std::size_t>(a, 1, LogNoiseGrid::kSize - 1);
  const double lo = l[a - 1];
  const double hi = l[a];
  // A flat segment would divide by zero, so it returns the upper time.
  if (lo >= hi) return grid.times[a];
  return grid.times[a - 1] + (x - lo) / (hi - lo) * (grid.times[a] - grid.times[a - 1]);
}

Result<data::DMatrix> TrainingSet::build(const Method& method, const NoisingSource& source,
                                         std::span<const std::uint64_t> rows, std::uint64_t n_repeats,
                                         NoiseStream& stream) {
  const std::size_t n_out = source.n_outputs;
  const std::size_t n_feat = source.n_features;
  const std::uint64_t width = n_out + n_feat + method.extra_columns();
  std::uint64_t m = 0;
  std::uint64_t cells = 0;
  // The example count and the cell count are each checked for 64-bit overflow, and the cell count
  // must also fit size_t, before anything is allocated.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(rows.size()), n_repeats, &m) ||
      __builtin_mul_overflow(m, width, &cells) || cells > std::numeric_limits<std::size_t>::max()) {
    return fail(size_error(
        fmt::format("{} repeats of {} rows of {} columns exceed 2^64 values", n_repeats, rows.size(), width)));
  }
  if (m >= training::kMaxTrainingRows) {
    return fail(size_error(fmt::format("{} repeats of {} rows make a training set of {} rows; training takes fewer "
                                       "than {} rows",
                                       n_repeats, rows.size(), m, training::kMaxTrainingRows)));
  }
  data::OverwriteVector<float> values =
      KV_TRY((process::zeros<float, data::OverwriteVector<float>>(cells, "n_repeats")));
  // m * n_out cannot overflow here: width is at least n_out, so the product is at most the cell
  // count already checked.
  std::vector<float> labels = KV_TRY(process::zeros<float>(m * n_out, "n_repeats"));
  // Zero examples return before any time or noise is drawn, so the stream is not advanced.
  if (m == 0) return data::DMatrix::from_dense_vec(std::move(values), 0, width);

  const std::vector<double> times = draw_times(method, static_cast<std::size_t>(m), stream);
  // The ln sigma column is the one after t (n_out + n_feat + 1), as in the header's layout.
  const Noiser noiser{method, n_out + n_feat + 1};
  std::size_t e = 0;
  // Examples run repeat-major: example e is repeat e / rows.size() of source row rows[e %
  // rows.size()]. For example, rows {7, 3} with two repeats give sources 7, 3, 7, 3.
  for (std::uint64_t r = 0; r < n_repeats; ++r) {
    for (const std::uint64_t q : rows) {
      float* row = values.data() + e * width;
      if (n_feat > 0) std::memcpy(row + n_out, source.features.data() + q * n_feat, n_feat * sizeof(float));
      row[n_out + n_feat] = static_cast<float>(times[e]);
      // Row q's targets are the n_out doubles starting at q * n_out. The labels go to example e's
      // n_out slots.
      noiser.fill(times[e], source.targets.subspan(q * n_out, n_out), row, labels.data() + e * n_out, stream);
      ++e;
    }
  }

  data::DMatrix set = KV_TRY(data::DMatrix::from_dense_vec(std::move(values), m, width));
  // Feature kinds are attached only when some feature is categorical. The x_t, t and extra columns
  // stay numeric, and the source kinds are copied at offset n_out to line up with the feature
  // columns.
  if (std::ranges::find(source.feature_types, data::kCategorical) != source.feature_types.end()) {
    std::vector<std::uint8_t> kinds(width, data::kNumeric);
    std::ranges::copy(source.feature_types, kinds.begin() + static_cast<std::ptrdiff_t>(n_out));
    set = KV_TRY(std::move(set).with_feature_types(kinds));
  }
  return std::move(set).with_label_matrix(labels, n_out);
}

}  // namespace kelvara::diffusion
