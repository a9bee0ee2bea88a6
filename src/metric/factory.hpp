// Parsed metric names: the 24 built-in metric names with their parameters,
// as the training parameters carry them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "metric/metric.hpp"
#include "objective/default_metric.hpp"
#include "objective/distributional/family.hpp"
#include "objective/enums.hpp"
#include "objective/params.hpp"

namespace kelvara::metric {

// The metrics in tag order; the tag is the value.
enum class MetricKind : std::uint8_t {
  Rmse,
  Rmsle,
  Mae,
  Mape,
  Mphe,
  LogLoss,
  Error,
  Auc,
  AucPr,
  MLogLoss,
  MError,
  PoissonNLogLik,
  GammaNLogLik,
  TweedieNLogLik,
  Ndcg,
  Map,
  Pre,
  Quantile,
  Expectile,
  CoxNLogLik,
  AftNLogLik,
  IntervalRegressionAccuracy,
  Nll,
  Crps,
};

// Base names in tag order ("tweedie-nloglik" is shown with its power).
inline constexpr std::array<std::string_view, 24> kMetricNames{"rmse",          "rmsle",
                                                               "mae",           "mape",
                                                               "mphe",          "logloss",
                                                               "error",         "auc",
                                                               "aucpr",         "mlogloss",
                                                               "merror",        "poisson-nloglik",
                                                               "gamma-nloglik", "tweedie-nloglik",
                                                               "ndcg",          "map",
                                                               "pre",           "quantile",
                                                               "expectile",     "cox-nloglik",
                                                               "aft-nloglik",   "interval-regression-accuracy",
                                                               "nll",           "crps"};

struct HuberSlope {
  double slope = 1.0;
  friend bool operator==(const HuberSlope&, const HuberSlope&) = default;
};
struct TweediePower {
  double rho = 1.5;
  friend bool operator==(const TweediePower&, const TweediePower&) = default;
};
struct RankCutoff {
  std::optional<std::uint64_t> cutoff;
  friend bool operator==(const RankCutoff&, const RankCutoff&) = default;
};
struct Levels {
  std::vector<double> levels;
  friend bool operator==(const Levels&, const Levels&) = default;
};
struct AftParams {
  double scale = 1.0;
  objective::AftDistribution distribution = objective::AftDistribution::Normal;
  friend bool operator==(const AftParams&, const AftParams&) = default;
};
struct Family {
  objective::DistFamily family = objective::DistFamily::Normal;
  friend bool operator==(const Family&, const Family&) = default;
};

// A metric's name with its parameters; `build` makes the metric it names.
class EvalMetric {
 public:
  using Payload = std::variant<std::monostate, HuberSlope, TweediePower, RankCutoff, Levels, AftParams, Family>;

  // A metric without parameters; none when `kind` carries parameters.
  static std::optional<EvalMetric> of(MetricKind kind);
  static EvalMetric mphe(double slope) { return {MetricKind::Mphe, HuberSlope{slope}}; }
  static EvalMetric tweedie(double rho) { return {MetricKind::TweedieNLogLik, TweediePower{rho}}; }
  // Ndcg, Map or Pre with an optional cutoff; none for any other kind.
  static std::optional<EvalMetric> ranking(MetricKind kind, std::optional<std::uint64_t> cutoff);
  static EvalMetric quantile(std::vector<double> levels) { return {MetricKind::Quantile, Levels{std::move(levels)}}; }
  static EvalMetric expectile(std::vector<double> levels) { return {MetricKind::Expectile, Levels{std::move(levels)}}; }
  static EvalMetric aft(objective::AftDistribution distribution, double scale) {
    return {MetricKind::AftNLogLik, AftParams{scale, distribution}};
  }
  static EvalMetric nll(objective::DistFamily family) { return {MetricKind::Nll, Family{family}}; }
  static EvalMetric crps(objective::DistFamily family) { return {MetricKind::Crps, Family{family}}; }

  // The metric a loss names as its default.
  static EvalMetric of_default(const objective::DefaultMetric& metric);

  // One metric name as written, with its "@" suffix if any; parameters come from
  // the objective parameters and, for "nll" and "crps", the objective's family.
  static Result<EvalMetric> parse(std::string_view name, const objective::ObjectiveParts& parts,
                                  std::optional<objective::DistFamily> family);

  // The metric object for a model with n_outputs outputs; the multiclass
  // metrics refuse a model with a single output.
  Result<MetricPtr> build(std::uint64_t n_outputs) const;

  MetricKind kind() const { return kind_; }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
  // The canonical name; ranking cutoffs and the Tweedie power shown after "@".
  std::string name() const;

  const Payload& payload() const { return payload_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  friend bool operator==(const EvalMetric&, const EvalMetric&) = default;

 private:
  EvalMetric(MetricKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  MetricKind kind_;
  Payload payload_;
};

// The cutoff of a ranking metric from the text after its first "@"; `name` is
// the metric name as written, for the refusal.
Result<std::optional<std::uint64_t>> rank_cutoff(std::string_view name, std::optional<std::string_view> suffix);

// "tweedie-nloglik@{rho}" with rho shown to six significant digits.
std::string tweedie_name(double rho);

}  // namespace kelvara::metric
