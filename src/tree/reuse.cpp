// Idea: reuse penalties, a cost on splits that bring a new feature or threshold into the model.
#include "tree/reuse.hpp"

#include <algorithm>
#include <bit>

#include "error/invariant.hpp"

namespace kelvara::tree {
namespace {

// Both implementations charge a categorical split the same way.
double penalty_of_set(bool feature_used, const CategorySets& sets, std::span<const std::uint32_t> codes,
                      float feature_penalty, float threshold_penalty) {
  // A feature never split on pays both penalties whatever the set. A used feature pays
  // `threshold_penalty` only when the canonical set is new to it. For example, with penalties 2
  // and 0.5, an unused feature costs 2.5 (summed in f32, then widened). Codes {3,1,3} on a feature
  // that recorded {1,3} cost 0.
  if (!feature_used) return static_cast<double>(feature_penalty + threshold_penalty);
  return sets.contains(canonical_categories(codes)) ? 0.0 : static_cast<double>(threshold_penalty);
}

}  // namespace

// Copies, sorts and deduplicates, so lookups do not depend on order or repeats: {5,2,5,2} gives
// {2,5}, and an empty span gives an empty vector.
std::vector<std::uint32_t> canonical_categories(std::span<const std::uint32_t> codes) {
  std::vector<std::uint32_t> out(codes.begin(), codes.end());
  std::ranges::sort(out);
  out.erase(std::ranges::unique(out).begin(), out.end());
  return out;
}

// Every feature starts unused, with empty threshold and category records. It is reachable only
// through `from_params`.
ReuseSet::ReuseSet(std::size_t n_features, float feature_penalty, float threshold_penalty)
    : used_features_(n_features, false),
      thresholds_(n_features),
      category_sets_(n_features),
      feature_penalty_(feature_penalty),
      threshold_penalty_(threshold_penalty) {}

std::optional<ReuseSet> ReuseSet::from_params(std::size_t n_features, std::span<const RegTree> trees,
                                              double feature_penalty, double threshold_penalty) {
  // Only exact zeros skip the record; any other value, negative included, builds one.
  if (feature_penalty == 0.0 && threshold_penalty == 0.0) return std::nullopt;
  ReuseSet set(n_features, static_cast<float>(feature_penalty), static_cast<float>(threshold_penalty));
  // Trees are recorded in the given order; the record only grows.
  for (const RegTree& tree : trees) set.record_tree(tree);
  return set;
}

void ReuseSet::record_tree(const RegTree& tree) {
  for (const Node& node : tree.nodes) {
    // Leaves carry no split, so they add nothing.
    if (node.is_leaf()) continue;
    const std::uint32_t f = node.split_feature;
    if (f >= used_features_.size()) error::broken_invariant("a split feature outside the reuse record");
    used_features_[f] = true;
    if (node.is_categorical) {
      // The range is checked before the span is built, so the span never reaches past
      // `categories`. A range with `cat_begin == cat_end` records the empty set.
      if (node.cat_begin > node.cat_end || node.cat_end > tree.categories.size()) {
        error::broken_invariant("a category range outside its tree");
      }
      const std::span<const std::uint32_t> codes(tree.categories.data() + node.cat_begin,
                                                 node.cat_end - node.cat_begin);
      category_sets_[f].insert(canonical_categories(codes));
    } else {
      // Keyed by bit pattern, so -0.0 and +0.0 are distinct thresholds, and each NaN payload is
      // its own entry.
      thresholds_[f].insert(std::bit_cast<std::uint32_t>(node.split_cond));
    }
  }
}

// Records the same marks as one numeric node in `record_tree`.
void ReuseSet::record_threshold(std::uint32_t feature, float threshold) {
  if (feature >= used_features_.size()) error::broken_invariant("a split feature outside the reuse record");
  used_features_[feature] = true;
  thresholds_[feature].insert(std::bit_cast<std::uint32_t>(threshold));
}

void ReuseSet::record_categories(std::uint32_t feature, std::span<const std::uint32_t> codes) {
  if (feature >= used_features_.size()) error::broken_invariant("a split feature outside the reuse record");
  used_features_[feature] = true;
  category_sets_[feature].insert(canonical_categories(codes));
}

float ReuseSet::threshold_split_penalty(std::uint32_t feature, float threshold) const {
  if (feature >= used_features_.size()) error::broken_invariant("a split feature outside the reuse record");
  // Example: an unused feature costs `feature_penalty_ + threshold_penalty_`; a used one costs 0
  // only for a bit-identical recorded threshold.
  if (!used_features_[feature]) return feature_penalty_ + threshold_penalty_;
  return thresholds_[feature].contains(std::bit_cast<std::uint32_t>(threshold)) ? 0.0f : threshold_penalty_;
}

double ReuseSet::categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> codes) const {
  if (feature >= used_features_.size()) error::broken_invariant("a split feature outside the reuse record");
  return penalty_of_set(used_features_[feature], category_sets_[feature], codes, feature_penalty_, threshold_penalty_);
}

// Copies the run's marks and category sets, then turns recorded thresholds into marks on the
// global bins of `cuts`.
HistReuse::HistReuse(const ReuseSet& run, const data::HistCuts& cuts)
    : used_features_(run.used_features()),
      used_bins_(cuts.cut_values.size(), false),
      missing_only_used_(run.n_features(), false),
      category_sets_(run.category_sets()),
      lock_(std::make_unique<std::mutex>()),
      feature_penalty_(run.feature_penalty()),
      threshold_penalty_(run.threshold_penalty()) {
  // `cut_ptrs` holds one more entry than there are binned features; when it is empty, no feature
  // is binned.
  const std::size_t n_cut_features = cuts.cut_ptrs.empty() ? 0 : cuts.cut_ptrs.size() - 1;
  if (n_cut_features > run.n_features()) error::broken_invariant("a binned feature outside the reuse record");
  for (std::size_t f = 0; f < run.n_features(); ++f) {
    const std::set<std::uint32_t>& used = run.thresholds()[f];
    // This is set for every feature, binned or not, since a missing-only split needs no bin.
    missing_only_used_[f] = used.contains(kMissingOnlyPattern);
    // The low bit of a feature type marks it categorical; features beyond `feature_types` count as
    // numeric.
    const bool categorical = f < cuts.feature_types.size() && (cuts.feature_types[f] & 1u) != 0;
    // Bins of unbinned, categorical or never-thresholded features keep their false marks.
    if (f >= n_cut_features || categorical || used.empty()) continue;
    // The end is clamped so that the bin loop stays inside `used_bins_`.
    const std::uint32_t end = std::min<std::uint32_t>(cuts.cut_ptrs[f + 1], cuts.cut_values.size());
    for (std::uint32_t b = cuts.cut_ptrs[f]; b < end; ++b) {
      // A bin is marked when its cut value's exact pattern was a recorded threshold.
      used_bins_[b] = used.contains(std::bit_cast<std::uint32_t>(cuts.cut_values[b]));
    }
  }
}

void HistReuse::check_feature(std::uint32_t feature) const {
  if (feature >= used_features_.size()) error::broken_invariant("a split feature outside the reuse record");
}

// Has no bounds check of its own; both callers run `check_feature` first.
float HistReuse::numeric_penalty(std::uint32_t feature, bool condition_used) const {
  if (!used_features_[feature]) return threshold_penalty_ + feature_penalty_;
  return condition_used ? 0.0f : threshold_penalty_;
}

float HistReuse::bin_penalty(std::uint32_t feature, std::uint32_t bin) const {
  check_feature(feature);
  // `bin` is a global index across all features, not one within `feature`.
  if (bin >= used_bins_.size()) error::broken_invariant("a split bin outside the reuse record");
  return numeric_penalty(feature, used_bins_[bin]);
}

float HistReuse::missing_only_penalty(std::uint32_t feature) const {
  check_feature(feature);
  return numeric_penalty(feature, missing_only_used_[feature]);
}

double HistReuse::categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> codes) const {
  check_feature(feature);
  // The lock is needed because `record_categories` may insert into these sets while searches read
  // them.
  const std::lock_guard guard(*lock_);
  return penalty_of_set(used_features_[feature], category_sets_[feature], codes, feature_penalty_, threshold_penalty_);
}

void HistReuse::record_bin(std::uint32_t feature, std::uint32_t bin) {
  check_feature(feature);
  if (bin >= used_bins_.size()) error::broken_invariant("a split bin outside the reuse record");
  // These bool marks may be written only while no split search runs.
  used_features_[feature] = true;
  used_bins_[bin] = true;
}

void HistReuse::record_missing_only(std::uint32_t feature) {
  check_feature(feature);
  used_features_[feature] = true;
  missing_only_used_[feature] = true;
}

void HistReuse::record_categories(std::uint32_t feature, std::span<const std::uint32_t> codes) {
  check_feature(feature);
  // Writes the packed mark only when it changes, so recording a set on a feature
  // already marked leaves the lock-free marks untouched for concurrent readers.
  if (!used_features_[feature]) used_features_[feature] = true;
  // The set is canonicalised before the lock is taken, keeping the sort outside the critical
  // section.
  std::vector<std::uint32_t> canonical = canonical_categories(codes);
  const std::lock_guard guard(*lock_);
  category_sets_[feature].insert(std::move(canonical));
}

}  // namespace kelvara::tree
