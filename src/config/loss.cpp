// The training run's loss, built from the configuration's objective.
#include "config/params.hpp"
#include "objective/construct.hpp"

namespace kelvara::config {

// Maps each kind to one number: Default asks the objective for its own bound, Unbounded gives 0,
// which stands for no bound, and Bounded passes the stored bound through.
double TrainingParams::resolved_max_delta_step() const {
  switch (max_delta_step.kind()) {
    case MaxDeltaStep::Kind::Default: return objective::default_max_delta_step(objective);
    case MaxDeltaStep::Kind::Unbounded: return 0.0;
    case MaxDeltaStep::Kind::Bounded: return max_delta_step.bound();
  }
  // Reached only if the kind holds a value outside the three enumerators; it keeps a return on
  // every path.
  return 0.0;
}

Result<std::shared_ptr<const objective::Loss>> TrainingParams::loss(std::uint64_t n_targets) const {
  objective::LossBuildContext context;
  context.max_delta_step = resolved_max_delta_step();
  // Only multi-output trees get a split seed; for other strategies the context keeps its own
  // default for it.
  if (multi_strategy == MultiStrategy::MultiOutputTree) context.split_seed = seed;
  context.n_targets = n_targets;
  context.seed = seed;
  return objective.build_loss(context);
}

}  // namespace kelvara::config
