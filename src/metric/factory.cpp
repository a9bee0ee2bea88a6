/*
 * Builds EvalMetric values in three ways: from a kind alone, from an objective's default metric,
 * or by parsing a metric name. In a parsed name, an `@` suffix carries a ranking cutoff or a
 * Tweedie power; bare names take their parameters from the objective parts or fixed defaults. It
 * also renders the canonical name back and checks cutoff and power suffixes, reporting bad input
 * as invalid-parameter errors naming eval_metric.
 */
#include "metric/factory.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <type_traits>

#include "error/invariant.hpp"
#include "error/number.hpp"

namespace kelvara::metric {
namespace {

using K = MetricKind;

// Ranking kinds are exactly those built with a RankCutoff payload.
bool is_ranking(K kind) { return kind == K::Ndcg || kind == K::Map || kind == K::Pre; }

// Kinds listed here carry a payload, so of() refuses them, and of_default treats one named by a
// plain default as a broken invariant.
bool has_parameters(K kind) {
  switch (kind) {
    case K::Mphe:
    case K::TweedieNLogLik:
    case K::Ndcg:
    case K::Map:
    case K::Pre:
    case K::Quantile:
    case K::Expectile:
    case K::AftNLogLik:
    case K::Nll:
    case K::Crps: return true;
    default: return false;
  }
}

KelvaraError bad_name(std::string_view name, std::string_view why) {
  return error::invalid_parameter("eval_metric", fmt::format("`{}`: {}", name, why));
}

// A decimal 64-bit float with optional sign, fraction and exponent, covering the
// whole text; text out of the f64 range does not read.
std::optional<double> read_f64(std::string_view text) {
  // A leading plus is stripped before from_chars parses the rest; a `+-` prefix stays rejected.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as `1.5x` and out-of-range text both give nullopt rather than a partial
  // value.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<EvalMetric> tweedie_with_suffix(std::string_view name, std::string_view suffix) {
  const auto rho = read_f64(suffix);
  // The loss narrows rho to f32; the narrowed power must lie in [1, 2).
  if (rho && std::isfinite(*rho)) {
    // The narrowed check matters: rho = 1.99999999 narrows to 2.0f and is rejected, though the
    // double lies below 2.
    const float narrowed = static_cast<float>(*rho);
    if (narrowed >= 1.0f && narrowed < 2.0f) return EvalMetric::tweedie(*rho);
  }
  return fail(bad_name(name, "the variance power `@rho` must be in [1, 2)"));
}

}  // namespace

std::optional<EvalMetric> EvalMetric::of(MetricKind kind) {
  // Returns nullopt for kinds that need parameters, so no caller can build them without their
  // payload.
  if (has_parameters(kind)) return std::nullopt;
  return EvalMetric(kind, std::monostate{});
}

std::optional<EvalMetric> EvalMetric::ranking(MetricKind kind, std::optional<std::uint64_t> cutoff) {
  if (!is_ranking(kind)) return std::nullopt;
  return EvalMetric(kind, RankCutoff{cutoff});
}

EvalMetric EvalMetric::of_default(const objective::DefaultMetric& metric) {
  using D = objective::DefaultMetric;
  return std::visit(
      [](const auto& c) -> EvalMetric {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, D::Plain>) {
          const auto kind = objective::find_name(kMetricNames, c.name);
          if (!kind || has_parameters(static_cast<K>(*kind))) {
            error::broken_invariant(fmt::format("default metric `{}` is not a metric without parameters", c.name));
          }
          return EvalMetric(static_cast<K>(*kind), std::monostate{});
        } else if constexpr (std::is_same_v<C, D::HuberSlope>) {
          return mphe(c.slope);
        } else if constexpr (std::is_same_v<C, D::TweediePower>) {
          return tweedie(c.rho);
        } else if constexpr (std::is_same_v<C, D::Ranking>) {
          return EvalMetric(c.map ? K::Map : K::Ndcg, RankCutoff{c.cutoff});
        } else if constexpr (std::is_same_v<C, D::Levels>) {
          return c.expectile ? expectile(c.levels) : quantile(c.levels);
        } else if constexpr (std::is_same_v<C, D::Aft>) {
          return aft(c.distribution, 1.0);
        } else {
          return nll(c.family);
        }
      },
      metric.choice());
}

Result<EvalMetric> EvalMetric::parse(std::string_view name, const objective::ObjectiveParts& parts,
                                     std::optional<objective::DistFamily> family) {
  const auto at = name.find('@');
  // Only ranking kinds and the Tweedie likelihood accept a suffix; any other base, known or
  // unknown, fails with the same message.
  if (at != std::string_view::npos) {
    const auto base = name.substr(0, at);
    const auto suffix = name.substr(at + 1);
    if (auto kind = objective::find_name(kMetricNames, base)) {
      const auto k = static_cast<K>(*kind);
      // is_ranking was just checked, so ranking() returns a value here.
      if (is_ranking(k)) return *ranking(k, KV_TRY(rank_cutoff(name, suffix)));
      if (k == K::TweedieNLogLik) return tweedie_with_suffix(name, suffix);
    }
    return fail(bad_name(name, fmt::format("`{}` takes no `@` suffix", base)));
  }
  const auto index = objective::find_name(kMetricNames, name);
  if (!index) return fail(error::UnknownName{"metric", std::string(name), std::nullopt});
  const auto kind = static_cast<K>(*index);
  switch (kind) {
    // The slope goes through the objective's own constructor, whose error propagates unchanged.
    case K::Mphe: return mphe(KV_TRY(objective::PseudoHuber::make(parts.huber_slope)).huber_slope);
    // A bare Tweedie name gets the power 1.5.
    case K::TweedieNLogLik: return tweedie(1.5);
    case K::Ndcg:
    case K::Map:
    case K::Pre: return *ranking(kind, std::nullopt);
    case K::Quantile: return quantile(KV_TRY(objective::Quantiles::make(parts.quantile_alpha)).levels);
    case K::Expectile: return expectile(KV_TRY(objective::Expectiles::make(parts.expectile_alpha)).levels);
    case K::AftNLogLik: {
      const auto checked = KV_TRY(objective::Aft::make(parts.aft_loss_distribution, parts.aft_loss_distribution_scale));
      return aft(checked.distribution, checked.scale);
    }
    case K::Nll:
    case K::Crps:
      // These scores need the distribution family of a `dist:*` objective; without one the name is
      // rejected.
      if (!family) {
        return fail(error::invalid_parameter(
            "eval_metric", fmt::format("`{}` scores predicted distributions and needs a `dist:*` objective", name)));
      }
      return kind == K::Nll ? nll(*family) : crps(*family);
    // Every remaining kind has no parameters, so of() returns a value.
    default: return *of(kind);
  }
}

std::string EvalMetric::name() const {
  const auto base = kMetricNames[tag()];
  // Tweedie names always carry their power; ranking names carry the cutoff only when one was
  // given.
  if (const auto* power = get<TweediePower>()) return tweedie_name(power->rho);
  if (const auto* rank = get<RankCutoff>(); rank && rank->cutoff) return fmt::format("{}@{}", base, *rank->cutoff);
  return std::string(base);
}

Result<std::optional<std::uint64_t>> rank_cutoff(std::string_view name, std::optional<std::string_view> suffix) {
  if (!suffix) return std::optional<std::uint64_t>();
  constexpr std::string_view positive = "the `@k` cutoff must be a positive integer";
  if (suffix->empty()) return fail(bad_name(name, positive));
  // A trailing `-` gets its own message before the digit check.
  if (suffix->back() == '-') return fail(bad_name(name, "the `-` variants of the ranking metrics are not implemented"));
  std::uint64_t value = 0;
  for (char c : *suffix) {
    if (c < '0' || c > '9') return fail(bad_name(name, positive));
  }
  auto [ptr, ec] = std::from_chars(suffix->data(), suffix->data() + suffix->size(), value);
  // from_chars flags values past the 64-bit range; zero is rejected as not positive.
  if (ec != std::errc() || ptr != suffix->data() + suffix->size() || value == 0) {
    return fail(bad_name(name, positive));
  }
  return std::optional<std::uint64_t>(value);
}

std::string tweedie_name(double rho) {
  // Six significant digits: through the scientific text and back.
  const std::string text = fmt::format("{:.5e}", rho);
  double shown = rho;
  if (auto back = read_f64(text)) shown = *back;
  return "tweedie-nloglik@" + error::format_number(shown);
}

}  // namespace kelvara::metric
