// The training run's loss, built from the configuration's objective.
#include "config/params.hpp"
#include "objective/construct.hpp"

namespace kelvara::config {

Result<std::shared_ptr<const objective::Loss>> TrainingParams::loss(std::uint64_t n_targets) const {
  objective::LossBuildContext context;
  switch (max_delta_step.kind()) {
    case MaxDeltaStep::Kind::Default: context.max_delta_step = objective::default_max_delta_step(objective); break;
    case MaxDeltaStep::Kind::Unbounded: context.max_delta_step = 0.0; break;
    case MaxDeltaStep::Kind::Bounded: context.max_delta_step = max_delta_step.bound(); break;
  }
  if (multi_strategy == MultiStrategy::MultiOutputTree) context.split_seed = seed;
  context.n_targets = n_targets;
  context.seed = seed;
  return objective.build_loss(context);
}

}  // namespace kelvara::config
