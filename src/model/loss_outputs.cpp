#include "model/loss_outputs.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelvara::model {

// Until the losses exist this answers from the objective alone, with the label
// widths and output counts the loss builder implies. Once `Objective::build_loss`
// is available, this becomes: build the loss and return its `n_outputs`.
Result<std::optional<std::uint64_t>> rebuilt_loss_outputs(const objective::Objective& objective,
                                                          std::uint64_t n_targets, double max_delta_step) {
  using objective::ObjectiveKind;
  const ObjectiveKind kind = objective.kind();
  if (kind == ObjectiveKind::Custom) return std::optional<std::uint64_t>();
  if (kind == ObjectiveKind::RegAbsoluteError) return std::optional<std::uint64_t>(std::max<std::uint64_t>(1, n_targets));
  if (n_targets >= 2) {
    const bool wrapped = kind == ObjectiveKind::RegSquaredError || kind == ObjectiveKind::RegPseudoHuberError ||
                         kind == ObjectiveKind::RegLogistic || kind == ObjectiveKind::BinaryLogistic;
    if (wrapped) return std::optional<std::uint64_t>(n_targets);
    return fail(error::invalid_data(
        "labels", fmt::format("objective `{}` supports one target per row, got {}", objective.name(), n_targets)));
  }
  if (const auto* q = objective.get<objective::Quantiles>()) return std::optional<std::uint64_t>(q->levels.size());
  if (const auto* e = objective.get<objective::Expectiles>()) return std::optional<std::uint64_t>(e->levels.size());
  if (const auto* m = objective.get<objective::Multiclass>()) return std::optional<std::uint64_t>(m->num_class);
  if (const auto* d = objective.get<objective::DistObjective>()) {
    return std::optional<std::uint64_t>(d->family == objective::DistFamily::Poisson ? 1 : 2);
  }
  return std::optional<std::uint64_t>(1);
}

// Only a user loss object can be returned until `Objective::build_loss` exists;
// then this becomes: build the loss, null on the builder's refusal. Until
// then built-in objectives get null, so their predictions stay margins.
std::shared_ptr<const objective::Loss> rebuilt_loss(const objective::Objective& objective, std::uint64_t n_targets,
                                                   double max_delta_step) {
  if (const auto* custom = objective.get<objective::CustomObjective>()) return custom->loss;
  return nullptr;
}

}  // namespace kelvara::model
