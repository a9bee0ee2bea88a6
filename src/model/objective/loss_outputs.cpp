/*
 * Builds the loss for a model's objective from its target count and max_delta_step, either to read
 * its output count or to hand the loss itself to prediction.
 */
#include "model/objective/loss_outputs.hpp"

#include "objective/construct.hpp"

namespace kelvara::model {

Result<std::uint64_t> rebuilt_loss_outputs(const objective::Objective& objective, std::uint64_t n_targets,
                                           double max_delta_step) {
  objective::LossBuildContext context;
  context.n_targets = n_targets;
  context.max_delta_step = max_delta_step;
  auto loss = KV_TRY(objective.build_loss(context));
  return loss->n_outputs();
}

std::shared_ptr<const objective::Loss> rebuilt_loss(const objective::Objective& objective, std::uint64_t n_targets,
                                                    double max_delta_step) {
  objective::LossBuildContext context;
  context.n_targets = n_targets;
  context.max_delta_step = max_delta_step;
  auto loss = objective.build_loss(context);
  // A builder refusal is dropped here and becomes null, while rebuilt_loss_outputs passes it on.
  return loss ? std::move(*loss) : nullptr;
}

}  // namespace kelvara::model
