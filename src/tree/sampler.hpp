// Reference: Ho 1998, The Random Subspace Method; weighted draws by exponential keys, Efraimidis & Spirakis 2006.
// Column sampling: the features a tree may split on, drawn once per tree, once per
// depth within the tree's set and once per node within its depth's set, uniformly
// or weighted by per-feature sampling weights. One sampler serves one tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rng/rng.hpp"

namespace kelvara::tree {

// An immutable, ascending feature list shared by the sampler and the node sets
// drawn from it (the tree set, a level set).
using FeatureList = std::shared_ptr<const std::vector<std::uint32_t>>;

// The features of one node in ascending order: a shared tree or level list, or a
// list drawn for this node alone.
class FeatureSet {
 public:
  explicit FeatureSet(FeatureList shared) : list_(std::move(shared)) {}
  explicit FeatureSet(std::vector<std::uint32_t> owned) : list_(std::move(owned)) {}

  bool is_shared() const { return std::holds_alternative<FeatureList>(list_); }
  std::span<const std::uint32_t> features() const {
    if (const auto* s = std::get_if<FeatureList>(&list_)) return **s;
    return std::get<std::vector<std::uint32_t>>(list_);
  }
  std::size_t size() const { return features().size(); }
  bool empty() const { return size() == 0; }
  auto begin() const { return features().begin(); }
  auto end() const { return features().end(); }

 private:
  std::variant<FeatureList, std::vector<std::uint32_t>> list_;
};

// Chooses a fraction of `candidates` (ascending feature ids). Returns nothing when
// the caller should keep every candidate (no candidates or fraction >= 1; no word
// of the generator is used), else the chosen candidates in ascending order. With
// weights (indexed by feature id) the choice is by exponential keys and uses one
// word per candidate; without, by a Fisher-Yates shuffle of the candidates.
std::optional<std::vector<std::uint32_t>> draw(rng::Rng& rng, std::optional<std::span<const float>> weights,
                                               std::span<const std::uint32_t> candidates, float fraction);

class ColumnSampler {
 public:
  // Draws the tree's feature set at once. Fractions are narrowed to f32; weights,
  // when given, hold one sampling weight per feature and are copied.
  ColumnSampler(std::uint32_t n_features, std::optional<std::span<const float>> weights, std::uint64_t seed,
                double colsample_bytree, double colsample_bylevel, double colsample_bynode);

  // A sampler whose tree set is exactly `features` (ascending), every one of
  // them a candidate at every node; `seed` seeds its generator as above.
  static ColumnSampler fixed(std::vector<std::uint32_t> features, std::uint64_t seed);

  // The features a node at `depth` (root 0) may split on. A depth's level set is
  // drawn on its first request and shared by every later node of that depth.
  FeatureSet sample(std::uint32_t depth);

  std::uint64_t seed() const { return seed_; }
  float colsample_bylevel() const { return colsample_bylevel_; }
  float colsample_bynode() const { return colsample_bynode_; }
  const FeatureList& tree_set() const { return tree_set_; }
  // The level set of each depth sampled so far (null for depths not yet reached).
  const std::vector<FeatureList>& level_sets() const { return level_sets_; }

 private:
  std::optional<std::span<const float>> weight_view() const;

  std::vector<FeatureList> level_sets_;  // by depth; null until that depth is sampled
  std::optional<std::vector<float>> weights_;
  FeatureList tree_set_;
  rng::Rng rng_;
  std::uint64_t seed_;
  float colsample_bylevel_;
  float colsample_bynode_;
};

}  // namespace kelvara::tree
