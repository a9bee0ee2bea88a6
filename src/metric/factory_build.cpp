// EvalMetric::build: the metric object of each parsed name.
#include <fmt/format.h>

#include <memory>

#include "metric/classification.hpp"
#include "metric/count.hpp"
#include "metric/curve.hpp"
#include "metric/distributional.hpp"
#include "metric/elementwise.hpp"
#include "metric/factory.hpp"
#include "metric/multiclass.hpp"
#include "metric/quantile.hpp"
#include "metric/ranking.hpp"
#include "metric/regression.hpp"
#include "metric/survival.hpp"

namespace kelvara::metric {
namespace {

// Copies each double level into a float, the width in which LevelMetric stores levels and computes
// its losses, so each level is rounded to the nearest float.
std::vector<float> narrowed(const std::vector<double>& levels) { return {levels.begin(), levels.end()}; }

}  // namespace

// Each case reads the payload alternative its factory gave the kind; get<T>() returns a null
// pointer for any other alternative, and every dereference below assumes it matches.
Result<MetricPtr> EvalMetric::build(std::uint64_t n_outputs) const {
  using K = MetricKind;
  // The multiclass check runs before the switch, so MLogLoss and MError are built only with two or
  // more classes. For example, a model with n_outputs 1 asking for "merror" is refused, with the
  // metric name in the message.
  if ((kind_ == K::MLogLoss || kind_ == K::MError) && n_outputs <= 1) {
    return fail(error::invalid_parameter(
        "eval_metric",
        fmt::format("`{}` scores one probability per class and needs a multiclass model, got {} output(s)", name(),
                    n_outputs)));
  }
  switch (kind_) {
    case K::Rmse: return std::make_unique<Rmse>();
    case K::Rmsle: return std::make_unique<Rmsle>();
    case K::Mae: return std::make_unique<Mae>();
    case K::Mape: return std::make_unique<Mape>();
    case K::Mphe: return std::make_unique<PseudoHuberError>(static_cast<float>(get<HuberSlope>()->slope));
    case K::LogLoss: return std::make_unique<LogLoss>();
    case K::Error: return std::make_unique<ErrorRate>();
    case K::Auc: return std::make_unique<Auc>();
    case K::AucPr: return std::make_unique<AucPr>();
    case K::MLogLoss: return std::make_unique<MLogLoss>(n_outputs);
    case K::MError: return std::make_unique<MError>(n_outputs);
    case K::PoissonNLogLik: return std::make_unique<PoissonNLogLik>();
    case K::GammaNLogLik: return std::make_unique<GammaNLogLik>();
    // Tweedie and the ranking metrics receive name(), so the name they report carries the "@"
    // suffix (for example "ndcg@10" rather than plain "ndcg").
    case K::TweedieNLogLik: return std::make_unique<TweedieNLogLik>(name(), get<TweediePower>()->rho);
    case K::Ndcg: return std::make_unique<Ndcg>(name(), get<RankCutoff>()->cutoff);
    case K::Map: return std::make_unique<MeanAveragePrecision>(name(), get<RankCutoff>()->cutoff);
    // Precision always has a cutoff: when none was written, it scores the top 32 places of each
    // group.
    case K::Pre: return std::make_unique<Precision>(name(), get<RankCutoff>()->cutoff.value_or(32));
    case K::Quantile: return std::make_unique<QuantileError>(narrowed(get<Levels>()->levels));
    case K::Expectile: return std::make_unique<ExpectileError>(narrowed(get<Levels>()->levels));
    case K::CoxNLogLik: return std::make_unique<CoxNLogLik>();
    case K::AftNLogLik: {
      const auto& aft = *get<AftParams>();
      return std::make_unique<AftNLogLik>(static_cast<float>(aft.scale), aft.distribution);
    }
    case K::IntervalRegressionAccuracy: return std::make_unique<IntervalRegressionAccuracy>();
    case K::Nll: return std::make_unique<DistNll>(get<Family>()->family);
    case K::Crps: return std::make_unique<DistCrps>(get<Family>()->family);
  }
  // Reached only when kind_ holds a value outside the listed enumerators, because every named kind
  // returns inside the switch.
  return fail(error::invalid_parameter("eval_metric", fmt::format("`{}` has no metric object", name())));
}

}  // namespace kelvara::metric
