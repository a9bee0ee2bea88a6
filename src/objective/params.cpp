/*
 * Builds the validated objective parameter records: each make factory checks its argument and
 * returns either the record holding the value as given or a failed Result naming the parameter
 * key. Two local helpers share the positivity checks, and validate_alphas is the common check
 * behind quantile and expectile levels, testing their f32 narrowing for range and ascending order.
 * The factories keep no state, so they can be called in any order.
 */
#include "objective/params.hpp"

#include <cmath>

#include "check/check.hpp"
#include "error/number.hpp"

namespace kelvara::objective {
namespace {

Status positive(std::string_view key, double value) {
  // isfinite rejects NaN and both infinities first; zero and negatives then fail the strict
  // comparison.
  if (std::isfinite(value) && value > 0.0) return {};
  return fail(error::invalid_parameter(key, "must be > 0, got " + error::format_number(value)));
}

// Positive, and still positive and finite once the loss narrows it to f32.
Status positive_in_f32(std::string_view key, double value) {
  KV_CHECK(positive(key, value));
  return check::narrows(key, true, value);
}

}  // namespace

Result<RegLoss> RegLoss::make(double scale_pos_weight) {
  KV_CHECK(positive_in_f32("scale_pos_weight", scale_pos_weight));
  return RegLoss{scale_pos_weight};
}

Result<PseudoHuber> PseudoHuber::make(double huber_slope) {
  constexpr std::string_view key = "huber_slope";
  KV_CHECK(positive(key, huber_slope));
  // The loss divides by the squared slope in f32.
  const float s = static_cast<float>(huber_slope);
  // A slope that is positive as a double can still square to zero or to infinity in f32, e.g.
  // 1e-30 is a valid float but its square underflows to 0, and 1e30 squares to infinity, so the
  // square itself is checked.
  const float squared = s * s;
  if (!(squared > 0.0f && std::isfinite(squared))) {
    return fail(error::invalid_parameter(key, "squared slope must stay positive and finite as a 32-bit float, got " +
                                                  error::format_number(huber_slope)));
  }
  return PseudoHuber{huber_slope};
}

Result<Tweedie> Tweedie::make(double variance_power) {
  const float narrowed = static_cast<float>(variance_power);
  // The range is tested on the narrowed value, so a double just below 2 that rounds to 2.0f, such
  // as 1.9999999999, is rejected.
  if (!(std::isfinite(variance_power) && narrowed >= 1.0f && narrowed < 2.0f)) {
    return fail(error::invalid_parameter("tweedie_variance_power", "must be in [1, 2) (as a 32-bit float), got " +
                                                                       error::format_number(variance_power)));
  }
  return Tweedie{variance_power};
}

Result<Multiclass> Multiclass::make(std::uint64_t num_class) {
  if (num_class < 2) return fail(error::invalid_parameter("num_class", "multiclass objectives require num_class >= 2"));
  return Multiclass{num_class};
}

Result<LambdaRank> LambdaRank::make(std::uint64_t num_pair_per_sample) {
  if (num_pair_per_sample < 1) return fail(error::invalid_parameter("lambdarank_num_pair_per_sample", "must be >= 1"));
  return LambdaRank{num_pair_per_sample};
}

Result<std::vector<float>> validate_alphas(std::string_view key, std::span<const double> levels) {
  if (levels.empty()) return fail(error::invalid_parameter(key, "is required and must list at least one value"));
  // The vector's range constructor converts each double to float, so the checks below see the
  // values the losses compute with.
  std::vector<float> narrowed(levels.begin(), levels.end());
  for (float v : narrowed) {
    // The negated form also rejects NaN, for which both comparisons are false.
    if (!(v >= 0.0f && v <= 1.0f))
      return fail(error::invalid_parameter(key, "every value must be in the range [0, 1]"));
  }
  for (std::size_t i = 1; i < narrowed.size(); ++i) {
    // Only a strict decrease fails, so equal neighbouring levels are accepted.
    if (narrowed[i] < narrowed[i - 1]) {
      return fail(error::invalid_parameter(key, "values must be sorted in ascending order"));
    }
  }
  return narrowed;
}

// A single level is validated as a one-element span over the argument.
Result<Quantiles> Quantiles::make(double level) { return make(std::span<const double>(&level, 1)); }

Result<Quantiles> Quantiles::make(std::span<const double> levels) {
  KV_CHECK(validate_alphas("quantile_alpha", levels));
  // The f32 copy from validation is dropped; the record keeps the doubles as given.
  return Quantiles{{levels.begin(), levels.end()}};
}

Result<Expectiles> Expectiles::make(std::span<const double> levels) {
  KV_CHECK(validate_alphas("expectile_alpha", levels));
  return Expectiles{{levels.begin(), levels.end()}};
}

Result<Aft> Aft::make(AftDistribution distribution, double scale) {
  KV_CHECK(positive_in_f32("aft_loss_distribution_scale", scale));
  return Aft{distribution, scale};
}

}  // namespace kelvara::objective
