/*
 * Validates a diffusion Method. A score config checks its SDE schedule bounds, EDM's sigma_data
 * and its square, and that the SDE's coefficients are finite at both time ends. A flow config
 * checks its path schedule and coefficients the same way. Both then validate their time sampling.
 * The accessors pick the score config when there is one, else the flow config.
 */
#include "diffusion/method.hpp"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>

#include "diffusion/schedule.hpp"
#include "error/number.hpp"

namespace kelvara::diffusion {
namespace {

using error::format_number;

// Positive and finite; subnormal values pass.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

bool all_finite(std::initializer_list<double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

Status validate_score(const ScoreConfig& score) {
  if (const auto* ve = std::get_if<VarianceExploding>(&score.sde)) {
    KV_CHECK(check_schedule("sde", ve->sigma_min, ve->sigma_max));
  } else if (const auto* vp = std::get_if<VariancePreserving>(&score.sde)) {
    KV_CHECK(check_schedule("sde", vp->beta_min, vp->beta_max));
  } else {
    // The remaining SDE alternative.
    const auto& sub = std::get<SubVariancePreserving>(score.sde);
    KV_CHECK(check_schedule("sde", sub.beta_min, sub.beta_max));
  }
  if (const auto* edm = std::get_if<Edm>(&score.parameterization)) {
    const double d = edm->sigma_data;
    if (!positive_finite(d))
      return fail(error::invalid_parameter("sigma_data", "must be > 0, got " + format_number(d)));
    // A square that underflows or overflows would break the preconditioning.
    if (!positive_finite(d * d)) {
      // A tiny value can pass the first check while its square fails; for example, 1e-200 squares
      // to 0.
      return fail(error::invalid_parameter("sigma_data", "must be > 0, got " + format_number(d * d)));
    }
  }
  // Only the two ends of the time range are checked.
  for (double t : {kTimeMin, kTimeMax}) {
    const SdeAt q = sde_at(score.sde, t);
    // log(sigma) is included so that sigma = 0 gives -inf and fails.
    if (!all_finite({q.alpha, q.sigma, std::log(q.sigma), q.drift, q.g2})) {
      return fail(
          error::invalid_parameter("sde", "the schedule's noise scale or drift is zero or overflows on [1e-5, 1]"));
    }
  }
  return score.time_sampling.validate();
}

Status validate_flow(const FlowMatchingConfig& flow) {
  const auto* vp = std::get_if<VariancePreservingPath>(&flow.path);
  // Only the variance-preserving path has a schedule to check.
  if (vp) KV_CHECK(check_schedule("path", vp->beta_min, vp->beta_max));
  for (double t : {kTimeMin, kTimeMax}) {
    const PathAt q = path_at(flow.path, t);
    // The linear and trigonometric coefficients are bounded; only their noise
    // scale can vanish, and it does not at either end.
    const bool finite = vp ? all_finite({q.a, q.s, std::log(q.s), q.da, q.ds}) : all_finite({q.s, std::log(q.s)});
    if (!finite) {
      return fail(
          error::invalid_parameter("path", "the path's noise scale or velocity is zero or overflows on [1e-5, 1]"));
    }
  }
  return flow.time_sampling.validate();
}

}  // namespace

Status check_schedule(std::string_view key, double min, double max) {
  if (!positive_finite(min)) return fail(error::invalid_parameter(key, "must be > 0, got " + format_number(min)));
  if (!positive_finite(max)) return fail(error::invalid_parameter(key, "must be > 0, got " + format_number(max)));
  // Written as !(min < max) so that equal bounds fail too.
  if (!(min < max)) {
    return fail(error::invalid_parameter(
        key, fmt::format("the minimum ({}) must be below the maximum ({})", format_number(min), format_number(max))));
  }
  return {};
}

Status TimeSampling::validate() const {
  const auto* normal = std::get_if<LogNoiseNormal>(&kind);
  // Sampling kinds other than LogNoiseNormal have no parameters to check.
  if (normal == nullptr) return {};
  if (!std::isfinite(normal->mean)) {
    return fail(error::invalid_parameter("time_sampling", "mean must be finite, got " + format_number(normal->mean)));
  }
  if (!positive_finite(normal->std)) {
    return fail(error::invalid_parameter("time_sampling", "must be > 0, got " + format_number(normal->std)));
  }
  return {};
}

const TimeSampling& Method::time_sampling() const {
  if (const ScoreConfig* s = score()) return s->time_sampling;
  // When score() is null, flow() is used without a null check.
  return flow()->time_sampling;
}

std::size_t Method::extra_columns() const {
  // A score method adds one more column when the noise-level feature is on; flow always adds 1.
  if (const ScoreConfig* s = score()) return s->noise_level_feature ? 2 : 1;
  return 1;
}

Status Method::validate() const {
  if (const ScoreConfig* s = score()) return validate_score(*s);
  return validate_flow(*flow());
}

}  // namespace kelvara::diffusion
