// The boosted model: trees of all iterations, intercepts, objective, output
// layout, optional tree weights, linear booster, shrinkage, Boulevard and EBM
// records, and the lazily built prediction form of its trees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/boulevard_info.hpp"
#include "model/ebm_info.hpp"
#include "model/forest_cache.hpp"
#include "model/iterations.hpp"
#include "model/linear_model.hpp"
#include "model/objective/model_objective.hpp"
#include "model/shrinkage.hpp"
#include "model/tree_weights.hpp"
#include "tree/regtree.hpp"

namespace kelvara::tree {
struct CompactForest;
}

namespace kelvara::model {

enum class ImportanceType : std::uint8_t { Weight, TotalGain, Gain, TotalCover, Cover };
inline constexpr std::array<std::string_view, 5> kImportanceTypeNames{"weight", "total_gain", "gain", "total_cover",
                                                                      "cover"};
std::optional<ImportanceType> importance_type_from_name(std::string_view name);

class BoostedModel {
 public:
  std::vector<float> base_score;  // one intercept per output
  ModelObjective objective;
  double max_delta_step = 0.0;
  std::size_t num_class = 0;  // below 2: not multiclass
  std::size_t n_outputs = 1;
  std::size_t n_targets = 1;
  std::size_t n_features = 1;
  std::optional<std::size_t> best_iteration;
  TreeWeights tree_weights;
  std::size_t num_parallel_tree = 1;
  std::optional<LinearModel> linear;
  std::optional<Shrinkage> shrinkage;
  std::optional<model::BoulevardInfo> boulevard;
  std::optional<model::EbmInfo> ebm;

  BoostedModel() = default;

  const std::vector<tree::RegTree>& trees() const { return trees_; }
  // Trees can be changed in place, not added or removed; drops a built forest.
  std::span<tree::RegTree> trees_mut() {
    forest_.reset();
    return trees_;
  }
  // Replaces the whole tree list (readers and builders assembling a model).
  void set_trees(std::vector<tree::RegTree> trees) {
    trees_ = std::move(trees);
    forest_.reset();
  }
  // Appends a tree with its weight; earlier trees get explicit weights of 1.0.
  void push_tree_weighted(tree::RegTree tree, float weight);

  // A vector-leaf model's first tree has leaf vectors (size >= 2).
  bool is_vector_leaf() const { return !trees_.empty() && trees_.front().size_leaf_vector >= 2; }
  // Trees per boosting iteration T (wraps on overflow; the check refuses that).
  std::size_t trees_per_iteration() const {
    return is_vector_leaf() ? num_parallel_tree : n_outputs * num_parallel_tree;
  }
  // The output a scalar tree feeds.
  std::size_t output_of_tree(std::size_t t) const { return (t / num_parallel_tree) % n_outputs; }

  std::size_t num_boost_rounds() const;
  std::size_t effective_num_trees() const;
  bool has_non_unit_tree_weights() const;
  static Status check_iteration_size(std::size_t n_outputs, std::size_t num_parallel_tree);

  // A model of these trees with this model's intercepts, objective and layout
  // and nothing else.
  BoostedModel with_trees(std::vector<tree::RegTree> trees) const;

  // Per feature, ascending: the score over every split of every tree.
  std::map<std::size_t, double> feature_importance(ImportanceType type) const;

  // The half-open iteration range a request selects; `context` names the
  // caller in errors and must outlive them (a string literal).
  Result<IterationRange> resolve_iterations(const std::optional<Iterations>& iterations,
                                            std::string_view context) const;
  // The standalone model of the first k iterations of a shrunk model.
  BoostedModel shrunk_prefix(const Shrinkage& record, std::size_t k) const;
  // Every step-th iteration of begin..end as a new model.
  Result<BoostedModel> slice(std::size_t begin, std::size_t end, std::size_t step) const;

  // The structural check every trained or loaded model passes before use.
  Status validate_structure() const;
  Status validate_shrinkage() const;

  // The prediction form of the trees (model/predict/), built on first use and shared.
  std::shared_ptr<const tree::CompactForest> compact_forest() const;

 private:
  // Copies every field except the trees and the optional records.
  BoostedModel layout_copy() const;

  std::vector<tree::RegTree> trees_;
  OnceCache<tree::CompactForest> forest_;
};

}  // namespace kelvara::model
