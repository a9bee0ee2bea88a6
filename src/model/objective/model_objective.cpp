/*
 * Converts between the objective used in training, the name and parameters a stored model file
 * holds, and the queries the model makes of its objective. from_stored checks the stored
 * distribution against the name, then rebuilds the objective from its parts, keeping an unknown
 * name as a named loss.
 */
#include "model/objective/model_objective.hpp"

#include <fmt/format.h>

#include "model/objective/stored_objective.hpp"

namespace kelvara::model {
namespace {

// The family as the record's debug form shows it: None, or Some(Gamma).
std::string_view family_variant(objective::DistFamily family) {
  // Indexed by DistFamily's underlying value, so this order must follow the enum's declaration
  // order.
  static constexpr std::string_view kVariants[] = {"Normal", "LogNormal", "Gamma", "Poisson", "NegativeBinomial"};
  return kVariants[static_cast<std::size_t>(family)];
}

std::string debug_family(const std::optional<objective::DistFamily>& family) {
  return family ? fmt::format("Some({})", family_variant(*family)) : std::string("None");
}

}  // namespace

ModelObjective ModelObjective::trained_with(const objective::Objective& objective) {
  if (const auto* custom = objective.get<objective::CustomObjective>()) return ModelObjective(NamedLoss{custom->name});
  return ModelObjective(objective);
}

Result<ModelObjective> ModelObjective::from_stored(std::string_view name, const StoredObjectiveParams& stored,
                                                   std::uint64_t num_class) {
  // The stored family must equal the one the name implies, otherwise the file is rejected as
  // malformed.
  if (stored.distribution != objective::family_from_objective(name)) {
    return fail(error::model_format(fmt::format("objective parameters name distribution {} for objective `{}`",
                                                debug_family(stored.distribution), name)));
  }
  const objective::ObjectiveParts parts = stored.to_parts(num_class);
  auto made = objective::Objective::from_parts(name, parts);
  // from_parts yields an error for bad parameters and an empty result for a name with no built-in
  // objective; that name is then kept as a named loss.
  if (!made) return fail(error::model_format("invalid objective parameters: " + made.error().display()));
  if (!*made) return ModelObjective(NamedLoss{std::string(name)});
  return ModelObjective(std::move(**made));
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
