/*
 * Implements the forest method's noise coefficients, its schedule check, the noise-level time
 * grid, and the method's JSON forms. Every function tells Flow from VpDiffusion by whether
 * diffusion() returns null.
 */
#include "diffusion/forest/method.hpp"

#include <array>
#include <cmath>

#include "diffusion/method.hpp"
#include "model/io/json/reader.hpp"
#include "objective/enum_names.hpp"

namespace kelvara::diffusion::forest {
namespace {

using model::json::Reader;
using model::json::Shape;

constexpr std::array<std::string_view, 2> kVariants = {"flow", "diffusion"};
constexpr std::array<std::string_view, 2> kBetas = {"beta_min", "beta_max"};

}  // namespace

Noising ForestMethod::at(double t) const {
  const VpDiffusion* vp = diffusion();
  // On the flow path alpha is t and sigma is 1 - t; at t = 0.25 that gives {0.25, 0.75}.
  if (vp == nullptr) return {t, 1.0 - t};
  // y is the integral of beta(s) = b0 + (b1 - b0) s from 0 to t; with b0 = 0.1, b1 = 8 and t = 1,
  // y = 0.1 + 3.95 = 4.05.
  const double y = vp->beta_min * t + t * (t * ((vp->beta_max - vp->beta_min) * 0.5));
  // alpha = exp(-y/2) and sigma = sqrt(1 - exp(-y)), so alpha^2 + sigma^2 = 1; expm1 keeps sigma
  // accurate when y is tiny. For y = 4.05 this gives about 0.132 and 0.991.
  return {std::exp(-y / 2.0), std::sqrt(-std::expm1(-y))};
}

Status ForestMethod::validate() const {
  const VpDiffusion* vp = diffusion();
  if (vp == nullptr) return {};
  // The betas are wrapped in a variance-preserving score configuration so that its validation
  // decides which schedules are accepted.
  const Method score{ScoreConfig{VariancePreserving{vp->beta_min, vp->beta_max}, NoisePrediction{}, false,
                                 TimeSampling{UniformTimes{}}}};
  Status ok = score.validate();
  if (!ok) {
    KelvaraError e = std::move(ok).error();
    // Only an InvalidParameter error is renamed; other error kinds pass through with their own
    // keys.
    if (auto* p = std::get_if<error::InvalidParameter>(&e.repr())) p->name = "method";
    return fail(std::move(e));
  }
  return {};
}

Result<NoiseLevels> NoiseLevels::try_from(std::uint64_t count) {
  // Counts 0 and 1 are refused, which also keeps time() from dividing by count_ - 1 = 0.
  if (count < 2) {
    return fail(error::invalid_parameter("n_t", "needs at least 2 noise levels, got " + std::to_string(count)));
  }
  return NoiseLevels(count);
}

double NoiseLevels::time(std::uint64_t level) const {
  // With 50 levels, level 0 sits at 0.001, level 1 at 0.999 / 49 + 0.001 ≈ 0.0214, and level 49 at
  // exactly 1.
  return (static_cast<double>(level) * 0.999) / static_cast<double>(count_ - 1) + 0.001;
}

std::string to_json(const ForestMethod& method) {
  const VpDiffusion* vp = method.diffusion();
  if (vp == nullptr) return "\"flow\"";
  return "{\"diffusion\":{\"beta_min\":" + objective::float_text(vp->beta_min) +
         ",\"beta_max\":" + objective::float_text(vp->beta_max) + "}}";
}

void write_method(model::json::PrettyWriter& w, const ForestMethod& method) {
  const VpDiffusion* vp = method.diffusion();
  if (vp == nullptr) {
    w.string("flow");
    return;
  }
  w.begin_object();
  w.key("diffusion");
  w.begin_object();
  w.member("beta_min", vp->beta_min);
  w.member("beta_max", vp->beta_max);
  w.end_object();
  w.end_object();
}

Result<ForestMethod> read_method(Reader& r) {
  VpDiffusion vp;
  const std::size_t index = KV_TRY(r.variant(kVariants, 0b10, [&](std::size_t) {
    return r.record(Shape{"VpDiffusion", kBetas, 0b11, 2}, [&](std::size_t i) -> Status {
      (i == 0 ? vp.beta_min : vp.beta_max) = KV_TRY(r.f64());
      return {};
    });
  }));
  // Index 0 is flow; any other index returns the betas that the record callback filled.
  if (index == 0) return ForestMethod{Flow{}};
  return ForestMethod{vp};
}

Result<ForestMethod> parse_method(std::string_view text) {
  return model::json::read_whole(text, [](Reader& r) { return read_method(r); }, model::json::Words::Caller);
}

}  // namespace kelvara::diffusion::forest
