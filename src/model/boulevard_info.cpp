/*
 * Checks a Boulevard record against its model. Each setting is range-checked in turn, then the
 * ensemble's shape must permit a Boulevard fit. The first rule that fails becomes a model-format
 * error carrying that rule's text.
 */
#include "model/boulevard_info.hpp"

#include <cmath>
#include <string>

#include "model/model.hpp"

namespace kelvara::model {
namespace {

// Wraps a rule text in a failed result that callers return directly.
std::unexpected<KelvaraError> invalid(std::string_view rule) {
  return fail(error::model_format("invalid Boulevard record: " + std::string(rule)));
}

// Finite and >= 0, negative zero included.
bool at_least_zero(double v) { return std::isfinite(v) && v >= 0.0; }

// Rejects zero and anything above one; NaN fails both comparisons and is rejected too.
bool in_unit_upper(double v) { return v > 0.0 && v <= 1.0; }

// Single-output squared error with scalar, unit-weight, constant-leaf trees.
bool is_boulevard_capable(const BoostedModel& model) {
  const auto* obj = model.objective.objective();
  if (!obj || obj->kind() != objective::ObjectiveKind::RegSquaredError) return false;
  // Any positive-class scaling other than exactly 1 rules the model out.
  if (model.objective.scale_pos_weight() != 1.0) return false;
  if (model.n_outputs != 1) return false;
  if (model.has_non_unit_tree_weights()) return false;
  for (const auto& tree : model.trees()) {
    if (tree.size_leaf_vector >= 2 || tree.linear) return false;
  }
  return true;
}

}  // namespace

Status BoulevardInfo::validate(const BoostedModel& model) const {
  // Written as a negated conjunction so that NaN also fails.
  if (!(std::isfinite(dropout) && dropout >= 0.0 && dropout < 1.0)) return invalid("dropout must be in [0, 1)");
  if (!in_unit_upper(learning_rate)) return invalid("learning_rate must be in (0, 1]");
  if (!in_unit_upper(subsample)) return invalid("subsample must be in (0, 1]");
  if (!at_least_zero(reg_lambda)) return invalid("reg_lambda must be finite and >= 0");
  if (truncation && !(std::isfinite(*truncation) && *truncation > 0.0)) {
    return invalid("truncation must be finite and > 0");
  }
  // Two or more parallel trees per round require both dropout 0 and learning rate 1; this is
  // checked before the ensemble shape.
  if (model.num_parallel_tree >= 2 && !(dropout == 0.0 && learning_rate == 1.0)) {
    return invalid("BRAT-P (num_parallel_tree > 1) needs dropout 0 and learning_rate 1");
  }
  if (!is_boulevard_capable(model)) {
    return invalid("only single-output reg:squarederror tree ensembles are Boulevard fits");
  }
  return {};
}

}  // namespace kelvara::model
