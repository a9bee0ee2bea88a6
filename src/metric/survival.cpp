/*
 * Scores survival predictions in three ways. The Cox metric walks rows in the order
 * abs_label_order gives, which its tie test takes as ascending |label|. It keeps a running sum of
 * predicted hazard ratios over the risk set and removes each time's rows together after scoring
 * their events. Interval metrics take each row's [lower, upper] from the label bounds or the plain
 * label, compute row_value for every row (in parallel pieces for large inputs), and return the
 * weighted mean. The AFT row value is the negative log of a density or an interval probability on
 * log time.
 */
#include "metric/survival.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "data/argsort.hpp"
#include "objective/survival/cox.hpp"
#include "pool/pool.hpp"

namespace kelvara::metric {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Row values are computed in parallel from this many rows, in pieces of 4096.
constexpr std::size_t kParallelRows = 16384;
constexpr std::size_t kPiece = 4096;
// sqrt(2*pi), the normaliser of the standard normal density.
constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr double kLikelihoodFloor = 1e-12;

using objective::AftDistribution;

// The logistic and extreme branches return 0 once exp overflows, because inf/inf or inf*0 would
// otherwise give NaN where the true density has already underflowed.
double density(AftDistribution dist, double z) {
  switch (dist) {
    case AftDistribution::Normal: return std::exp(-z * z / 2.0) / kSqrt2Pi;
    case AftDistribution::Logistic: {
      const double e = std::exp(z);
      const double e2 = e * e;
      if (std::isinf(e) || std::isinf(e2)) return 0.0;
      return e / ((1.0 + e) * (1.0 + e));
    }
    case AftDistribution::Extreme: {
      const double e = std::exp(z);
      return std::isinf(e) ? 0.0 : e * std::exp(-e);
    }
  }
  // Reached only for a value outside the enum's listed members.
  return kNaN;
}

double cdf(AftDistribution dist, double z) {
  switch (dist) {
    // The normal CDF written through erf, with z scaled by 1/sqrt(2).
    case AftDistribution::Normal: return (1.0 + std::erf(z / 1.4142135623730951)) * 0.5;
    case AftDistribution::Logistic: {
      const double e = std::exp(z);
      // For large z, exp overflows and inf/inf would be NaN, so the limit 1 is returned instead.
      return std::isinf(e) ? 1.0 : e / (1.0 + e);
    }
    case AftDistribution::Extreme: return 1.0 - std::exp(-std::exp(z));
  }
  return kNaN;
}

}  // namespace

// Example: times 1 (event, p=2), 2 (event, p=1) and -2 (censored, p=1). Risk starts at 4. Time 1
// adds ln4 - ln2, and its row then leaves, so risk becomes 2. The event at time 2 adds ln2 - ln1.
// The result is 2ln2/2 = ln2.
double CoxNLogLik::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  if (predictions.size() != labels.size()) return kNaN;
  if (weights && weights->size() != labels.size()) return kNaN;
  const auto order = objective::abs_label_order(labels);
  double risk = 0.0;  // the risk set of the earliest time: every row
  for (float p : predictions) risk += static_cast<double>(p);
  double loss = 0.0;
  double events = 0.0;
  double tied = 0.0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t row = order[i];
    const float p = predictions[row];
    if (labels[row] > 0) {
      events += 1.0;
      // Breslow ties: every event of one time sees that time's full risk set, because tied rows
      // are subtracted only after the last of them.
      loss += std::log(risk) - static_cast<double>(std::log(p));
    }
    tied += static_cast<double>(p);
    // Rows of one time share its risk set; they leave it together.
    const bool last_of_time = i + 1 == order.size() || std::fabs(labels[order[i + 1]]) > std::fabs(labels[row]);
    if (last_of_time) {
      risk -= tied;
      tied = 0.0;
    }
  }
  return events > 0 ? loss / events : kNaN;
}

// Wraps plain labels and weights in a MetaInfo without label bounds, so eval_info treats each
// label as an exact time.
double IntervalMetric::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  data::MetaInfo info;
  info.n_rows = labels.size();
  info.labels = labels;
  info.weights = weights;
  return eval_info(predictions, info);
}

double IntervalMetric::eval_info(std::span<const float> predictions, const data::MetaInfo& info) const {
  const std::size_t n = predictions.size();
  std::span<const float> lower;
  std::span<const float> upper;
  if (info.label_bounds) {
    lower = info.label_bounds->lower;
    upper = info.label_bounds->upper;
  } else {
    // With no labels at all, both bounds are empty, and the size check below fails unless there
    // are no predictions.
    lower = upper = info.labels.value_or(std::span<const float>{});
  }
  if (lower.size() != n || upper.size() != n) return kNaN;
  if (info.weights && info.weights->size() != n) return kNaN;

  std::vector<double> values(n);
  const auto fill = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) values[i] = row_value(lower[i], upper[i], predictions[i]);
  };
  // Each row writes only its own slot of values, so pieces can fill in parallel; the weighted sum
  // then runs serially in row order.
  if (n >= kParallelRows && pool::current_threads() > 1) {
    pool::for_chunks(n, kPiece, 0, fill);
  } else {
    fill(0, n);
  }
  double sum = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = info.weights ? static_cast<double>((*info.weights)[i]) : 1.0;
    sum += w * values[i];
    total += w;
  }
  // With no rows, or with weights summing to zero, the unnormalised sum is returned instead of
  // dividing by zero; no rows gives 0.
  return total == 0 ? sum : sum / total;
}

Status IntervalMetric::validate_info(const data::MetaInfo& info) const {
  // Passes with no rows, with label bounds, or with a non-empty label list; otherwise it fails and
  // names the metric.
  if (info.n_rows == 0 || info.label_bounds || (info.labels && !info.labels->empty())) return {};
  return fail(
      error::invalid_data("label_bounds", fmt::format("missing; metric `{}` needs label bounds or labels", name())));
}

// An exact time (lower == upper) uses the log-time density with the 1/(sigma*t) factor, and an
// interval uses a CDF difference. Example: normal law, prediction 0, sigma 1 and exact time 1 give
// z = 0, density about 0.399, and a value of about 0.919.
double AftNLogLik::row_value(double lower, double upper, double prediction) const {
  const double sigma = scale_;
  const auto z = [&](double t) { return (std::log(t) - prediction) / sigma; };
  double likelihood;
  if (lower == upper) {
    likelihood = density(distribution_, z(lower)) / (sigma * lower);
  } else {
    // Only +inf is right-censoring; a bound at or below zero (-inf included) has no mass below it.
    const double f_upper = upper == kInfinity ? 1.0 : upper <= 0 ? 0.0 : cdf(distribution_, z(upper));
    const double f_lower = lower <= 0 ? 0.0 : cdf(distribution_, z(lower));
    likelihood = f_upper - f_lower;
  }
  // The floor bounds the value at -ln(1e-12); fmax also takes it for a NaN likelihood.
  return -std::log(std::fmax(likelihood, kLikelihoodFloor));
}

// A row scores 1 when exp(prediction), the predicted time, lies in the closed interval, else 0.
// Example: prediction 0 gives time 1, which hits [0.5, 2]. The weighted mean turns these scores
// into a share of hits.
double IntervalRegressionAccuracy::row_value(double lower, double upper, double prediction) const {
  const double time = std::exp(prediction);
  return lower <= time && time <= upper ? 1.0 : 0.0;
}

}  // namespace kelvara::metric
