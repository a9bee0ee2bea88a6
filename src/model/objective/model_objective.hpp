// The objective a model carries: a built-in objective with its parameters
// (distributional objectives and user loss objects included), or only the
// stored name of a user-supplied loss, from which no loss can be rebuilt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/error.hpp"
#include "objective/objective.hpp"

namespace kelvara::model {

struct StoredObjectiveParams;  // model/stored_objective.hpp

// The name of a user-supplied loss a model was trained with.
struct NamedLoss {
  std::string name;
  friend bool operator==(const NamedLoss&, const NamedLoss&) = default;
};

class ModelObjective {
 public:
  // "reg:squarederror" with its default parameters.
  ModelObjective() = default;
  explicit ModelObjective(objective::Objective objective) : repr_(std::move(objective)) {}
  explicit ModelObjective(NamedLoss loss) : repr_(std::move(loss)) {}

  // What training stores: a user loss becomes its name, any other objective a copy.
  static ModelObjective trained_with(const objective::Objective& objective);

  // The objective a file names, rebuilt from its stored parameters and the
  // model's class count. A name no built-in objective has is a named loss; a
  // stored family that contradicts the name, or a parameter the objective
  // refuses, is a model-format error.
  static Result<ModelObjective> from_stored(std::string_view name, const StoredObjectiveParams& stored,
                                            std::uint64_t num_class);

  // The built-in objective; none for a named loss.
  const objective::Objective* objective() const { return std::get_if<objective::Objective>(&repr_); }
  bool is_named_loss() const { return std::holds_alternative<NamedLoss>(repr_); }
  // Whether the objective is "multi:softmax" or "multi:softprob".
  bool is_multiclass() const;
  // The family of a distributional objective.
  std::optional<objective::DistFamily> family() const;
  // The objective's scale_pos_weight (1.0 where the objective has none).
  double scale_pos_weight() const;

  // The name for messages and files: the built-in name, the "dist:*" name of a
  // family, or the loss's own name.
  std::string name() const;

  friend bool operator==(const ModelObjective&, const ModelObjective&) = default;

 private:
  std::variant<objective::Objective, NamedLoss> repr_;
};

}  // namespace kelvara::model
