/*
 * Implements the BoostedModel operations that derive counts from the tree list and the
 * trees-per-iteration figure T, append trees, copy a model's layout onto new trees and total
 * per-feature split statistics. Every change to the tree list resets the cached forest, so a later
 * compact_forest call rebuilds it.
 */
#include "model/model.hpp"

#include <fmt/format.h>

#include <limits>

#include "error/invariant.hpp"

namespace kelvara::model {

std::optional<ImportanceType> importance_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kImportanceTypeNames.size(); ++i) {
    if (kImportanceTypeNames[i] == name) return static_cast<ImportanceType>(i);
  }
  return std::nullopt;
}

void BoostedModel::push_tree_weighted(tree::RegTree tree, float weight) {
  // The weight is recorded against the index the tree is about to take, so it has to be pushed
  // before the tree itself.
  tree_weights.push(trees_.size(), weight);
  trees_.push_back(std::move(tree));
  forest_.reset();
}

std::size_t BoostedModel::num_boost_rounds() const {
  const std::size_t t = trees_per_iteration();
  if (t == 0) error::broken_invariant("model with no trees per iteration");
  // Integer division drops a trailing partial iteration: 7 trees with T = 3 give 2 rounds.
  return trees_.size() / t;
}

std::size_t BoostedModel::effective_num_trees() const {
  if (!best_iteration) return trees_.size();
  const std::size_t t = trees_per_iteration();
  // (b + 1) x T, capped at the tree count without overflowing.
  if (t == 0 || *best_iteration >= trees_.size() / t) return trees_.size();
  return (*best_iteration + 1) * t;
}

bool BoostedModel::has_non_unit_tree_weights() const {
  if (trees_.empty() || !tree_weights.is_explicit()) return false;
  const auto& w = tree_weights.values();
  const std::size_t n = std::min(w.size(), trees_.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negated equality so that a NaN weight also counts as non-unit; weights past the
    // last tree are ignored.
    if (!(w[i] == 1.0f)) return true;
  }
  return false;
}

Status BoostedModel::check_iteration_size(std::size_t n_outputs, std::size_t num_parallel_tree) {
  std::size_t product = 0;
  // Uses the GCC/Clang overflow builtin; the product itself is not kept.
  if (__builtin_mul_overflow(n_outputs, num_parallel_tree, &product)) {
    return fail(error::invalid_parameter(
        "num_parallel_tree", fmt::format("{} parallel trees for {} outputs overflow the trees per iteration",
                                         num_parallel_tree, n_outputs)));
  }
  return {};
}

BoostedModel BoostedModel::layout_copy() const {
  BoostedModel out;
  out.base_score = base_score;
  out.objective = objective;
  out.max_delta_step = max_delta_step;
  out.num_class = num_class;
  out.n_outputs = n_outputs;
  out.n_targets = n_targets;
  out.n_features = n_features;
  out.num_parallel_tree = num_parallel_tree;
  return out;
}

BoostedModel BoostedModel::with_trees(std::vector<tree::RegTree> trees) const {
  BoostedModel out = layout_copy();
  out.trees_ = std::move(trees);
  return out;
}

std::map<std::size_t, double> BoostedModel::feature_importance(ImportanceType type) const {
  struct Acc {
    double sum = 0.0;
    double count = 0.0;
  };
  std::map<std::size_t, Acc> acc;
  for (const auto& tree : trees_) {
    for (const auto& node : tree.nodes) {
      if (node.is_leaf()) continue;
      double value = 1.0;
      switch (type) {
        case ImportanceType::Weight: break;
        case ImportanceType::Gain:
        case ImportanceType::TotalGain: value = static_cast<double>(node.split_gain); break;
        case ImportanceType::Cover:
        case ImportanceType::TotalCover: value = static_cast<double>(node.sum_hess); break;
      }
      Acc& a = acc[node.split_feature];
      a.sum += value;
      a.count += 1.0;
    }
  }
  // Weight and the total types report sums, while Gain and Cover divide by the split count, which
  // is at least 1 for every feature present in acc.
  const bool mean = type == ImportanceType::Gain || type == ImportanceType::Cover;
  std::map<std::size_t, double> out;
  for (const auto& [feature, a] : acc) out.emplace_hint(out.end(), feature, mean ? a.sum / a.count : a.sum);
  return out;
}

}  // namespace kelvara::model
