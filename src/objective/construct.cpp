/*
 * Builds the loss for an objective by mapping each built-in ObjectiveKind to a new single-target
 * Loss. Each loss reads the parameter struct of its kind from the Objective, plus the seeds,
 * target count and delta step from LossBuildContext. Objective::build_loss is the entry point. It
 * returns a custom objective's stored loss as is. Otherwise it refuses two or more label columns
 * unless the kind is reg:absoluteerror or a per-target kind, and wraps per-target kinds in
 * MultiTarget over n columns. The result is a shared pointer to a const loss, so several owners
 * can hold the same instance.
 */
#include "objective/construct.hpp"

#include <fmt/format.h>

#include "objective/absolute.hpp"
#include "objective/classification.hpp"
#include "objective/count.hpp"
#include "objective/distributional/loss.hpp"
#include "objective/multi_target.hpp"
#include "objective/multiclass.hpp"
#include "objective/quantile.hpp"
#include "objective/ranking.hpp"
#include "objective/regression.hpp"
#include "objective/survival/aft.hpp"
#include "objective/survival/cox.hpp"
#include "objective/xendcg.hpp"

namespace kelvara::objective {
namespace {

// Reads scale_pos_weight from the RegLoss block without a null check and narrows it to float. It
// is used by the squared-error, logistic and gamma kinds, so those objectives must carry a
// RegLoss.
float spw(const Objective& objective) { return static_cast<float>(objective.get<RegLoss>()->scale_pos_weight); }

// Only the three lambda-ranking cases call this, so the fallback is in practice rank:pairwise.
LambdaTarget lambda_target(ObjectiveKind kind) {
  if (kind == ObjectiveKind::RankNdcg) return LambdaTarget::Ndcg;
  if (kind == ObjectiveKind::RankMap) return LambdaTarget::Map;
  return LambdaTarget::Pairwise;
}

// The single-target loss of a built-in objective.
std::unique_ptr<const Loss> single_loss(const Objective& objective, const LossBuildContext& context) {
  using K = ObjectiveKind;
  // Each case reads only the parameter struct of its own kind. Custom has no built-in loss here
  // and falls through to the nullptr return, because build_loss handles custom objectives before
  // calling this.
  switch (objective.kind()) {
    case K::RegSquaredError: return std::make_unique<SquaredError>(spw(objective));
    case K::RegSquaredLogError: return std::make_unique<SquaredLogError>();
    case K::RegPseudoHuberError: return std::make_unique<PseudoHuberLoss>(objective.get<PseudoHuber>()->huber_slope);
    // The label width is clamped to at least 1, so a zero n_targets still builds a one-output
    // loss. This is the only unwrapped kind that build_loss accepts with several columns.
    case K::RegAbsoluteError: return std::make_unique<AbsoluteError>(std::max<std::uint64_t>(1, context.n_targets));
    case K::RegQuantileError: return std::make_unique<Quantile>(objective.get<Quantiles>()->levels);
    case K::RegExpectileError: return std::make_unique<Expectile>(objective.get<Expectiles>()->levels);
    case K::RegLogistic: return std::make_unique<LogisticLoss>(LogisticKind::RegLogistic, spw(objective));
    case K::BinaryLogistic: return std::make_unique<LogisticLoss>(LogisticKind::BinaryLogistic, spw(objective));
    case K::BinaryLogitRaw: return std::make_unique<LogisticLoss>(LogisticKind::BinaryLogitRaw, spw(objective));
    case K::BinaryHinge: return std::make_unique<Hinge>();
    case K::MultiSoftmax: return std::make_unique<Softmax>(objective.get<Multiclass>()->num_class, false);
    case K::MultiSoftprob: return std::make_unique<Softmax>(objective.get<Multiclass>()->num_class, true);
    case K::CountPoisson: return std::make_unique<Poisson>(context.max_delta_step);
    case K::RegGamma: return std::make_unique<Gamma>(spw(objective));
    case K::RegTweedie: return std::make_unique<TweedieLoss>(objective.get<Tweedie>()->variance_power);
    case K::RankPairwise:
    case K::RankNdcg:
    case K::RankMap:
      return std::make_unique<LambdaMart>(objective.get<LambdaRank>()->num_pair_per_sample,
                                          lambda_target(objective.kind()));
    case K::RankXendcg: return std::make_unique<Xendcg>(context.seed);
    case K::SurvivalCox: return std::make_unique<Cox>();
    case K::SurvivalAft: {
      const Aft& aft = *objective.get<Aft>();
      return std::make_unique<AftLoss>(aft.distribution, aft.scale);
    }
    case K::Dist: {
      const DistObjective& dist = *objective.get<DistObjective>();
      // With no split seed (single-output trees), the loss gets no split direction. With a seed,
      // an unset direction defaults to Random and the seed is passed through.
      if (!context.split_seed) return std::make_unique<DistLoss>(dist.family, dist.gradient);
      return std::make_unique<DistLoss>(dist.family, dist.gradient,
                                        dist.split_direction.value_or(DistSplitDirection::Random), *context.split_seed);
    }
    case K::Custom: break;
  }
  return nullptr;
}

}  // namespace

double default_max_delta_step(const Objective& objective) {
  return objective.kind() == ObjectiveKind::CountPoisson ? 0.7 : 0.0;
}

bool wraps_per_target(ObjectiveKind kind) {
  return kind == ObjectiveKind::RegSquaredError || kind == ObjectiveKind::RegPseudoHuberError ||
         kind == ObjectiveKind::RegLogistic || kind == ObjectiveKind::BinaryLogistic;
}

Result<std::shared_ptr<const Loss>> Objective::build_loss(const LossBuildContext& context) const {
  if (const auto* custom = get<CustomObjective>()) return custom->loss;
  const std::uint64_t n = context.n_targets;
  // Example: n = 3 with rank:ndcg fails here. n = 3 with reg:squarederror passes and is wrapped
  // below. n = 3 with reg:absoluteerror passes unwrapped. An n of 0 or 1 always passes this check.
  if (n >= 2 && kind_ != ObjectiveKind::RegAbsoluteError && !wraps_per_target(kind_)) {
    return fail(
        error::invalid_data("labels", fmt::format("objective `{}` supports one target per row, got {}", name(), n)));
  }
  std::unique_ptr<const Loss> loss = single_loss(*this, context);
  // MultiTarget takes ownership of the single-target loss and applies it to each of the n label
  // columns.
  if (n >= 2 && wraps_per_target(kind_)) return std::make_shared<const MultiTarget>(std::move(loss), n);
  // One target, or absolute error with several, returns the single loss unwrapped, moved into
  // shared ownership.
  return std::shared_ptr<const Loss>(std::move(loss));
}

}  // namespace kelvara::objective
