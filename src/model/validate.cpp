/*
 * Checks a trained or loaded model before use, returning the first fault found as a model-format
 * error. validate_structure works in a fixed order: feature and parallel-tree bounds, the output
 * layout, max_delta_step, the objective's width, best_iteration, intercepts, explicit tree
 * weights, each tree's own structure, the compact-encoding limits, then the linear, Boulevard and
 * EBM parts, and last the shrinkage record. The order matters: check_objective_width rebuilds the
 * loss from a max_delta_step already proven finite, and check_compact_limits needs trees that each
 * passed structural_fault.
 */
#include "model/validate.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/number.hpp"
#include "model/model.hpp"
#include "model/number_list.hpp"
#include "model/objective/loss_outputs.hpp"

namespace kelvara::model {
namespace {

std::unexpected<KelvaraError> malformed(std::string message) { return fail(error::model_format(message)); }

// Scalar-leaf models need n_outputs * num_parallel_tree trees per iteration, and vector-leaf
// models need num_parallel_tree trees whose leaves hold all outputs. For example, 3 outputs and 2
// parallel trees with scalar leaves give 6 trees per iteration, so 12 trees pass and 13 fail. A
// vector leaf needs size_leaf_vector == n_outputs >= 2, and a scalar leaf needs a size below 2.
Status check_layout(const BoostedModel& m) {
  const auto& trees = m.trees();
  bool ok = m.n_outputs != 0 && m.num_parallel_tree != 0 && m.n_targets != 0 &&
            !(m.num_class >= 2 && m.num_class != m.n_outputs);
  const bool vector_leaf = m.is_vector_leaf();
  std::size_t per_iteration = m.num_parallel_tree;
  if (!vector_leaf && __builtin_mul_overflow(m.n_outputs, m.num_parallel_tree, &per_iteration)) ok = false;
  // ok is false after an overflow or a zero count, so the modulo never sees a wrapped or zero
  // divisor.
  if (ok && trees.size() % per_iteration != 0) ok = false;
  for (std::size_t t = 0; ok && t < trees.size(); ++t) {
    const std::size_t k = trees[t].size_leaf_vector;
    ok = vector_leaf ? (k >= 2 && k == m.n_outputs) : k < 2;
  }
  if (ok) return {};
  return malformed(fmt::format("invalid output layout: {} outputs, num_class {}, num_parallel_tree {}, {} trees",
                               m.n_outputs, m.num_class, m.num_parallel_tree, trees.size()));
}

// Weights hold n_features x n_outputs cells and bias holds one value per output. An overflowing
// product counts as bad dimensions.
Status check_linear(const LinearModel& lin, std::size_t n_features, std::size_t n_outputs) {
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_features, n_outputs, &cells) || lin.bias.size() != n_outputs ||
      lin.weights.size() != cells) {
    return malformed("linear model dimensions are invalid");
  }
  for (float w : lin.weights) {
    if (!std::isfinite(w)) return malformed("linear model parameters must be finite");
  }
  for (float b : lin.bias) {
    if (!std::isfinite(b)) return malformed("linear model parameters must be finite");
  }
  return {};
}

}  // namespace

// An objective that is not built in has nothing to rebuild, so it passes unchecked.
Status check_objective_width(const ModelObjective& objective, std::size_t num_class, std::size_t n_targets,
                             std::size_t n_outputs, double max_delta_step) {
  const objective::Objective* built_in = objective.objective();
  if (!built_in) return {};
  const auto outputs = rebuilt_loss_outputs(*built_in, n_targets, max_delta_step);
  if (!outputs) {
    return malformed(fmt::format("objective `{}` cannot be rebuilt from the stored configuration: {}", objective.name(),
                                 outputs.error().display()));
  }
  if (*outputs != n_outputs) {
    return malformed(
        fmt::format("objective `{}` has {} outputs but the model stores {}", objective.name(), *outputs, n_outputs));
  }
  if (num_class >= 2 && !objective.is_multiclass()) {
    return malformed(
        fmt::format("num_class {} applies only to multiclass objectives, not `{}`", num_class, objective.name()));
  }
  return {};
}

// Counters run across all trees. category_base is where each tree's categories start once all
// trees' categories are laid end to end, so a node's cat_end is checked after rebasing.
// leaf_values is the offset of the next leaf vector, and it is tested before adding k. With
// max_leaf_offset 4 and k = 3, leaves start at 0, 3 and 6, so the third is refused.
Status check_compact_limits(std::span<const tree::RegTree> trees, const CompactLimits& limits) {
  std::uint64_t category_base = 0;
  std::uint64_t leaf_values = 0;
  std::uint64_t total_nodes = 0;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const tree::RegTree& tree = trees[i];
    total_nodes += tree.nodes.size();
    // The test runs after adding each tree's nodes, so a total equal to the limit still passes.
    if (total_nodes > limits.max_total_nodes) {
      return malformed(fmt::format("tree {}: the trees hold more nodes than the compact forest can address", i));
    }
    const std::uint64_t k = tree.size_leaf_vector;
    for (const tree::Node& node : tree.nodes) {
      if (node.is_leaf()) {
        if (k >= 2) {
          if (leaf_values > limits.max_leaf_offset) {
            return malformed(fmt::format("tree {}: leaf vectors exceed the compact encoding", i));
          }
          leaf_values += k;
        }
        continue;
      }
      if (node.split_feature > limits.max_split_feature) {
        return malformed(
            fmt::format("tree {}: feature index {} does not fit the compact split encoding", i, node.split_feature));
      }
      if (node.is_categorical && node.cat_end + category_base > limits.max_category_end) {
        return malformed(fmt::format("tree {}: categorical set range does not fit the compact encoding", i));
      }
    }
    category_base += tree.categories.size();
  }
  return {};
}

Status BoostedModel::validate_structure() const {
  if (n_features == 0) return malformed("model has an invalid feature count");
  // Counts no training could produce, which later steps would size by.
  if (n_features > data::kMaxColumns) {
    return malformed(
        fmt::format("`n_features` must be <= {} (feature ids are 32-bit), got {}", data::kMaxColumns, n_features));
  }
  // Zero is refused later, by check_layout.
  if (num_parallel_tree > config::kMaxParallelTrees) {
    return malformed(
        fmt::format("`num_parallel_tree` must be in [1, {}], got {}", config::kMaxParallelTrees, num_parallel_tree));
  }
  KV_CHECK(check_layout(*this));
  if (!(std::isfinite(max_delta_step) && max_delta_step >= 0.0)) {
    return malformed(fmt::format("invalid objective parameters: max_delta_step {} is not finite and >= 0",
                                 error::format_number(max_delta_step)));
  }
  KV_CHECK(check_objective_width(objective, num_class, n_targets, n_outputs, max_delta_step));
  if (best_iteration) {
    if (linear) {
      return malformed(
          fmt::format("gblinear models have no boosting iterations, but best_iteration is {}", *best_iteration));
    }
    if (*best_iteration >= num_boost_rounds()) {
      return malformed(
          fmt::format("best_iteration {} is out of range for {} iterations", *best_iteration, num_boost_rounds()));
    }
  }
  bool intercepts_ok = base_score.size() == n_outputs;
  // One non-finite value keeps the flag false for the rest of the loop.
  for (float b : base_score) intercepts_ok = intercepts_ok && std::isfinite(b);
  if (!intercepts_ok) {
    return malformed(fmt::format("base_score must hold one finite value per output ({} outputs, got {})", n_outputs,
                                 format_list(base_score)));
  }
  // Implicit weights have no stored values to check.
  if (tree_weights.is_explicit()) {
    if (tree_weights.values().size() != trees_.size()) return malformed("tree_weights length does not match trees");
    for (float w : tree_weights.values()) {
      if (!std::isfinite(w)) return malformed("tree weights must be finite");
    }
  }
  for (std::size_t i = 0; i < trees_.size(); ++i) {
    if (const auto fault = trees_[i].structural_fault(n_features)) {
      return malformed(fmt::format("tree {} contains invalid nodes: {}", i, *fault));
    }
  }
  // Prediction flattens the trees into a compact encoding with fixed-width
  // fields; a model that does not fit is refused here, not at prediction.
  KV_CHECK(check_compact_limits(trees_));
  if (linear) KV_CHECK(check_linear(*linear, n_features, n_outputs));
  if (boulevard) KV_CHECK(boulevard->validate(*this));
  if (ebm) KV_CHECK(ebm->validate(*this));
  return validate_shrinkage();
}

// The stored tree weights and intercepts must equal, bit for bit, what the shrinkage record yields
// for this many rounds. Comparing bit patterns tells +0 from -0 and never treats nearly equal
// floats as equal.
Status BoostedModel::validate_shrinkage() const {
  if (!shrinkage) return {};
  if (linear) return malformed("gblinear models cannot carry a shrinkage record");
  const std::size_t k = num_boost_rounds();
  KV_CHECK(shrinkage->validate(k, n_outputs));
  // A shrunk model that records best_iteration must point it at its final round, k - 1.
  if (best_iteration && k != *best_iteration + 1) {
    return malformed("a shrunk model's best_iteration must be its last iteration");
  }
  const ShrinkageScaling scaled = shrinkage->scaling(k, trees_per_iteration());
  bool same = scaled.intercepts.size() == base_score.size();
  for (std::size_t t = 0; same && t < scaled.scales.size(); ++t) {
    same = std::bit_cast<std::uint32_t>(scaled.scales[t]) == std::bit_cast<std::uint32_t>(tree_weights.weight(t));
  }
  for (std::size_t o = 0; same && o < base_score.size(); ++o) {
    same = std::bit_cast<std::uint32_t>(scaled.intercepts[o]) == std::bit_cast<std::uint32_t>(base_score[o]);
  }
  if (!same) return malformed("the tree weights and intercepts do not match the shrinkage record");
  return {};
}

}  // namespace kelvara::model
