// Predictive uncertainty: the virtual-ensemble members combined into a mean
// and a split of uncertainty, as the model's loss says they combine. Sums run in f64 in
// member order; variances are population variances.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "model/model.hpp"
#include "model/objective/loss_outputs.hpp"
#include "model/uncertainty/uncertainty.hpp"
#include "objective/distributional/family.hpp"
#include "objective/loss.hpp"
#include "pool/pool.hpp"

namespace kelvara::model {
namespace {

using objective::UncertaintyKind;

// The combination the model's loss defines; none for a named user loss or a
// loss without one.
std::optional<UncertaintyKind> uncertainty_kind(const BoostedModel& model) {
  // A loss without a built-in objective has nothing to rebuild, so it has no combination.
  const objective::Objective* obj = model.objective.objective();
  if (obj == nullptr) return std::nullopt;
  const auto loss = rebuilt_loss(*obj, model.n_targets, model.max_delta_step);
  return loss ? loss->uncertainty() : std::nullopt;
}

// The values start at zero, and `combine_multiclass` depends on that because it accumulates its
// means in place.
RowValues row_values(std::size_t rows, std::size_t width) {
  return RowValues{std::vector<double>(rows * width, 0.0), width};
}

// Rows are independent; chunks of rows run in parallel, each writing its own rows.
template <class Fn>
void for_rows(std::size_t rows, Fn&& fn) {
  // Each call writes only the outputs of its own row r, so chunks running at once never touch the
  // same entries.
  pool::for_chunks(rows, 256, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) fn(r);
  });
}

// -p ln p - (1 - p) ln(1 - p), each term only where its probability is above 0
// (a probability of exactly 1 has entropy 0, not NaN).
double binary_entropy(double p) {
  const double q = 1.0 - p;
  double h = 0.0;
  if (p > 0.0) h -= p * std::log(p);
  // For p = 0.5, each term is 0.5 ln 2 and h is ln 2 ≈ 0.693, the largest value possible.
  if (q > 0.0) h -= q * std::log(q);
  return h;
}

std::pair<double, double> dist_mean_variance(const objective::Dist& d) {
  using objective::DistFamily;
  switch (d.family) {
    case DistFamily::Normal: return {d.p1, d.p2 * d.p2};
    case DistFamily::LogNormal: {
      const double s2 = d.p2 * d.p2;
      // The variance uses expm1, which keeps precision when s2 is small. With p1 = 0 and p2 = 1,
      // the mean is e^0.5 ≈ 1.649 and the variance is (e - 1) e ≈ 4.67.
      return {std::exp(d.p1 + d.p2 * (d.p2 * 0.5)), std::expm1(s2) * std::exp(2.0 * d.p1 + s2)};
    }
    case DistFamily::Gamma: return {d.p1, d.p1 * d.p1 / d.p2};
    case DistFamily::Poisson: return {d.p1, d.p1};
    case DistFamily::NegativeBinomial: return {d.p1, d.p1 + d.p1 * d.p1 / d.p2};
  }
  // This is reached only for a family value outside the cases above, and it yields NaN for both.
  return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
}

// A member's distribution from its margins of one row: locations stay
// margins, every other parameter is the exponential of its clamped margin.
objective::Dist member_dist(objective::DistFamily family, const float* m) {
  using objective::DistFamily;
  objective::Dist d;
  d.family = family;
  // Normal and LogNormal keep the first margin as it is, and Poisson reads only the first margin.
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal:
      d.p1 = m[0];
      d.p2 = objective::exp_margin(m[1]);
      break;
    case DistFamily::Poisson: d.p1 = objective::exp_margin(m[0]); break;
    case DistFamily::Gamma:
    case DistFamily::NegativeBinomial:
      d.p1 = objective::exp_margin(m[0]);
      d.p2 = objective::exp_margin(m[1]);
      break;
  }
  return d;
}

// Mean and population variance of the n values at(0) .. at(n - 1).
std::pair<double, double> mean_variance(const auto& at, std::size_t n) {
  // The variance takes a second pass around the finished mean rather than subtracting squared
  // sums. For values 1, 2 and 3, the mean is 2, the squares sum to 2 and the variance is 2/3.
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += at(i);
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = at(i) - mean;
    squares += d * d;
  }
  return {mean, squares / static_cast<double>(n)};
}

// Predictions are member-major: member i's block holds rows × width values, so entry (i, r, c)
// sits at i × block + r × w + c. The knowledge value is the spread of the members' predictions,
// and data and total stay absent.
Uncertainty combine_regression(const VirtualEnsembles& ve) {
  const std::size_t k = ve.iterations.size();
  const std::size_t w = ve.width;
  const std::size_t block = ve.rows * w;
  Uncertainty out{row_values(ve.rows, w), row_values(ve.rows, w), std::nullopt, std::nullopt};
  for_rows(ve.rows, [&](std::size_t r) {
    for (std::size_t c = 0; c < w; ++c) {
      const std::size_t at = r * w + c;
      const auto [mean, var] =
          mean_variance([&](std::size_t i) { return static_cast<double>(ve.predictions[i * block + at]); }, k);
      out.mean.values[at] = mean;
      out.knowledge.values[at] = var;
    }
  });
  return out;
}

// Data uncertainty is the mean of the members' variances, knowledge uncertainty is the variance of
// their means, and total uncertainty is their sum. With two members of means 1 and 3 and variances
// 0.5 and 1.5, knowledge is 1, data is 1 and total is 2.
Uncertainty combine_distributional(const VirtualEnsembles& ve, objective::DistFamily family) {
  const std::size_t k = ve.iterations.size();
  const std::size_t n = ve.n_outputs;
  const std::size_t block = ve.rows * n;
  Uncertainty out{row_values(ve.rows, 1), row_values(ve.rows, 1), row_values(ve.rows, 1), row_values(ve.rows, 1)};
  for_rows(ve.rows, [&](std::size_t r) {
    // The vector is per row, inside the lambda, so rows running in parallel share no scratch.
    std::vector<double> member_means(k);
    double noise = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      const auto [mean, var] = dist_mean_variance(member_dist(family, &ve.margins[i * block + r * n]));
      member_means[i] = mean;
      noise += var;
    }
    const auto [mean, var] = mean_variance([&](std::size_t i) { return member_means[i]; }, k);
    const double data = noise / static_cast<double>(k);
    out.mean.values[r] = mean;
    out.knowledge.values[r] = var;
    out.data->values[r] = data;
    out.total->values[r] = var + data;
  });
  return out;
}

// Total uncertainty is the entropy of the averaged probability, data uncertainty is the average of
// the members' entropies, and knowledge uncertainty is the gap between them. With members at p =
// 0.1 and 0.9, each entropy is ≈ 0.325, the mean p is 0.5 with total ≈ 0.693, and knowledge is ≈
// 0.368.
Uncertainty combine_binary(const VirtualEnsembles& ve) {
  const std::size_t k = ve.iterations.size();
  const std::size_t n = ve.n_outputs;
  const std::size_t block = ve.rows * n;
  Uncertainty out{row_values(ve.rows, n), row_values(ve.rows, n), row_values(ve.rows, n), row_values(ve.rows, n)};
  for_rows(ve.rows, [&](std::size_t r) {
    for (std::size_t c = 0; c < n; ++c) {
      const std::size_t at = r * n + c;
      double p_sum = 0.0;
      double h_sum = 0.0;
      for (std::size_t i = 0; i < k; ++i) {
        const double m = ve.margins[i * block + at];
        // A very negative margin makes exp(-m) infinite and p exactly 0, which `binary_entropy`
        // turns into 0.
        const double p = 1.0 / (std::exp(-m) + 1.0);
        p_sum += p;
        h_sum += binary_entropy(p);
      }
      const double p_mean = p_sum / static_cast<double>(k);
      const double data = h_sum / static_cast<double>(k);
      const double total = binary_entropy(p_mean);
      out.mean.values[at] = p_mean;
      out.data->values[at] = data;
      out.total->values[at] = total;
      out.knowledge.values[at] = total - data;
    }
  });
  return out;
}

Uncertainty combine_multiclass(const VirtualEnsembles& ve) {
  const std::size_t k = ve.iterations.size();
  const std::size_t n = ve.n_outputs;
  const std::size_t block = ve.rows * n;
  // The mean keeps one probability per class, while the three uncertainties hold one value per
  // row.
  Uncertainty out{row_values(ve.rows, n), row_values(ve.rows, 1), row_values(ve.rows, 1), row_values(ve.rows, 1)};
  for_rows(ve.rows, [&](std::size_t r) {
    std::vector<double> probs(n);
    double* mean = &out.mean.values[r * n];
    double h_sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      const float* m = &ve.margins[i * block + r * n];
      double top = -std::numeric_limits<double>::infinity();
      // Subtracting the largest margin keeps every exp at most 1 and the sum at least 1, so large
      // margins cannot overflow the softmax. fmax skips a NaN margin while finding the largest.
      for (std::size_t c = 0; c < n; ++c) top = std::fmax(top, static_cast<double>(m[c]));
      double sum = 0.0;
      for (std::size_t c = 0; c < n; ++c) {
        probs[c] = std::exp(static_cast<double>(m[c]) - top);
        sum += probs[c];
      }
      double h = 0.0;
      for (std::size_t c = 0; c < n; ++c) {
        const double p = probs[c] / sum;
        // This sums into the zeroed output row, and the division by k follows after all members.
        mean[c] += p;
        if (p > 0.0) h -= p * std::log(p);
      }
      h_sum += h;
    }
    double total = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
      mean[c] /= static_cast<double>(k);
      if (mean[c] > 0.0) total -= mean[c] * std::log(mean[c]);
    }
    const double data = h_sum / static_cast<double>(k);
    out.data->values[r] = data;
    out.total->values[r] = total;
    out.knowledge.values[r] = total - data;
  });
  return out;
}

}  // namespace

Result<Uncertainty> predict_uncertainty(const BoostedModel& model, const data::DMatrix& data, std::size_t count) {
  // The kind is checked before any member predictions are made, so an unsupported objective fails
  // without that work.
  const std::optional<UncertaintyKind> kind = uncertainty_kind(model);
  if (!kind) {
    return fail(error::IncompatibleModel{
        "objective", fmt::format("uncertainty is defined for regression, `dist:*`, and probabilistic "
                                 "classification objectives, not `{}`",
                                 model.objective.name())});
  }
  const VirtualEnsembles ve = KV_TRY(predict_virtual_ensembles(model, data, count));
  switch (*kind) {
    case UncertaintyKind::Regression: return combine_regression(ve);
    case UncertaintyKind::Distributional: return combine_distributional(ve, *model.objective.family());
    case UncertaintyKind::Binary: return combine_binary(ve);
    case UncertaintyKind::Multiclass: return combine_multiclass(ve);
  }
  // This is reached only for a kind value outside the listed cases.
  return combine_regression(ve);
}

}  // namespace kelvara::model
