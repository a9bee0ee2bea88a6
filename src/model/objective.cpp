/*
 * Answers questions about a model's objective, whether it holds a built-in objective or only the
 * name of a user loss. Every query except name() falls back to a neutral answer for a named loss.
 */
#include "model/objective.hpp"

namespace kelvara::model {

ModelObjective ModelObjective::trained_with(const objective::Objective& objective) {
  // The user loss object is not kept, only its name, so a model trained with it cannot rebuild
  // that loss.
  if (const auto* custom = objective.get<objective::CustomObjective>()) return ModelObjective(NamedLoss{custom->name});
  return ModelObjective(objective);
}

bool ModelObjective::is_multiclass() const {
  const auto* obj = objective();
  return obj && (obj->kind() == objective::ObjectiveKind::MultiSoftmax ||
                 obj->kind() == objective::ObjectiveKind::MultiSoftprob);
}

std::optional<objective::DistFamily> ModelObjective::family() const {
  const auto* obj = objective();
  if (!obj) return std::nullopt;
  if (const auto* dist = obj->get<objective::DistObjective>()) return dist->family;
  return std::nullopt;
}

double ModelObjective::scale_pos_weight() const {
  const auto* obj = objective();
  return obj ? obj->parts().scale_pos_weight : 1.0;
}

std::string ModelObjective::name() const {
  if (const auto* named = std::get_if<NamedLoss>(&repr_)) return named->name;
  return std::get<objective::Objective>(repr_).name();
}

}  // namespace kelvara::model
