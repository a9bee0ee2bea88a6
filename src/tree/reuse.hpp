// Idea: reuse penalties, a cost on splits that bring a new feature or threshold into the model.
// Reuse penalties: a training run's record of the features, numeric thresholds
// and category sets its trees have split on, so that a new split is charged
// `feature_penalty` for a feature never used and `threshold_penalty` for a
// threshold or category set new to its feature. Thresholds are compared by their
// exact 32-bit pattern and category sets by their canonical form.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "data/quantile.hpp"
#include "tree/regtree.hpp"

namespace kelvara::tree {

// Category codes sorted ascending with repeats removed.
std::vector<std::uint32_t> canonical_categories(std::span<const std::uint32_t> codes);

// The threshold pattern a `MissingOnly` split stores: the lowest finite f32.
inline constexpr std::uint32_t kMissingOnlyPattern = 0xff7fffffu;

// Canonical category sets, ordered lexicographically (a prefix before its extensions).
using CategorySets = std::set<std::vector<std::uint32_t>>;

// The penalty of splitting `feature` by the category set `codes` (any order, repeats allowed).
class CategoricalPenalty {
 public:
  virtual double categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> codes) const = 0;

 protected:
  ~CategoricalPenalty() = default;
};

// The record of one training run; it only grows.
class ReuseSet final : public CategoricalPenalty {
 public:
  // Nothing when both penalties are exactly 0 (no penalty code needs to run);
  // otherwise a record holding every given tree, recorded in order.
  static std::optional<ReuseSet> from_params(std::size_t n_features, std::span<const RegTree> trees,
                                             double feature_penalty, double threshold_penalty);

  // Records every split node of the tree.
  void record_tree(const RegTree& tree);
  // Records one split as it is applied (by a builder that works on a copy).
  void record_threshold(std::uint32_t feature, float threshold);
  void record_categories(std::uint32_t feature, std::span<const std::uint32_t> codes);

  // The penalty of a numeric split of `feature` at `threshold` (by its 32-bit pattern).
  float threshold_split_penalty(std::uint32_t feature, float threshold) const;

  double categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> codes) const override;

  std::size_t n_features() const { return used_features_.size(); }
  const std::vector<bool>& used_features() const { return used_features_; }
  const std::vector<std::set<std::uint32_t>>& thresholds() const { return thresholds_; }
  const std::vector<CategorySets>& category_sets() const { return category_sets_; }
  float feature_penalty() const { return feature_penalty_; }
  float threshold_penalty() const { return threshold_penalty_; }

 private:
  ReuseSet(std::size_t n_features, float feature_penalty, float threshold_penalty);

  std::vector<bool> used_features_;
  std::vector<std::set<std::uint32_t>> thresholds_;  // 32-bit patterns of `split_cond`
  std::vector<CategorySets> category_sets_;
  float feature_penalty_;
  float threshold_penalty_;
};

// One histogram tree's view of the run's record against its bin index: the
// run's marks plus the splits applied so far in this tree. Split searches of the
// tree read it in parallel; the bool marks are written only while no search runs,
// the category sets at any time under the lock.
class HistReuse final : public CategoricalPenalty {
 public:
  HistReuse(const ReuseSet& run, const data::HistCuts& cuts);

  // Penalties of numeric candidates: a `Bin`(b) split, and a `MissingOnly` split.
  float bin_penalty(std::uint32_t feature, std::uint32_t bin) const;
  float missing_only_penalty(std::uint32_t feature) const;
  double categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> codes) const override;

  // Marks of a split applied to the tree. A `Value` split is marked like a
  // `MissingOnly` one.
  void record_bin(std::uint32_t feature, std::uint32_t bin);
  void record_missing_only(std::uint32_t feature);
  void record_categories(std::uint32_t feature, std::span<const std::uint32_t> codes);

  const std::vector<bool>& used_features() const { return used_features_; }
  const std::vector<bool>& used_bins() const { return used_bins_; }
  const std::vector<bool>& missing_only_used() const { return missing_only_used_; }
  float feature_penalty() const { return feature_penalty_; }
  float threshold_penalty() const { return threshold_penalty_; }

 private:
  void check_feature(std::uint32_t feature) const;
  float numeric_penalty(std::uint32_t feature, bool condition_used) const;

  std::vector<bool> used_features_;
  std::vector<bool> used_bins_;  // per global bin of the index
  std::vector<bool> missing_only_used_;
  std::vector<CategorySets> category_sets_;  // guarded by *lock_
  std::unique_ptr<std::mutex> lock_;         // boxed so the view can move into its builder
  float feature_penalty_;
  float threshold_penalty_;
};

}  // namespace kelvara::tree
