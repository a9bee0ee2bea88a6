/*
 * Grows trees that may split only on one term's features, either on the run's whole prepared index
 * or on a term's own renumbered index, and builds that own prepared data. Both growers pass the
 * gradients and row subset through TreeInputs with a fixed column sampler. The own-index path then
 * maps each split's local position back to its global feature.
 */
#include "training/ebm/grow.hpp"

#include <utility>
#include <vector>

#include "training/builder_settings.hpp"
#include "tree/builder/grower.hpp"
#include "tree/sampler.hpp"

namespace kelvara::training {

Result<tree::RegTree> grow_term_tree(const data::DMatrix& dtrain, const Prepared& prepared,
                                     std::span<const GradPair> gradients, std::span<const std::uint32_t> rows,
                                     std::span<const std::uint32_t> features, std::uint64_t seed) {
  tree::ColumnSampler sampler =
      tree::ColumnSampler::fixed(std::vector<std::uint32_t>(features.begin(), features.end()), seed);
  const TreeInputs inputs{gradients, rows, nullptr};
  GrownTree grown = KV_TRY(prepared.build_tree(dtrain, inputs, std::move(sampler), nullptr, seed, false));
  return std::move(grown.tree);
}

Result<tree::RegTree> grow_term_tree_on_own(const data::DMatrix& dtrain, const Prepared& own,
                                            std::span<const GradPair> gradients, std::span<const std::uint32_t> rows,
                                            std::span<const std::uint32_t> features, std::uint64_t seed) {
  std::vector<std::uint32_t> local(features.size());
  // On the own index the term's features are columns 0 .. k-1, so the candidates are those
  // positions; a pair (3, 7) gives local {0, 1}.
  for (std::uint32_t p = 0; p < local.size(); ++p) local[p] = p;
  const TreeInputs inputs{gradients, rows, nullptr};
  GrownTree grown =
      KV_TRY(own.build_tree(dtrain, inputs, tree::ColumnSampler::fixed(std::move(local), seed), nullptr, seed, false));
  // Leaves carry no feature; a split on local position p is rewritten to features[p], so local 1
  // of the pair above splits on feature 7 again.
  for (tree::Node& node : grown.tree.nodes) {
    if (!node.is_leaf()) node.split_feature = features[node.split_feature];
  }
  return std::move(grown.tree);
}

std::unique_ptr<const Prepared> own_prepared(const config::TrainingParams& params, HistData data,
                                             std::span<const std::uint32_t> features, std::uint64_t max_bin) {
  tree::builder::BuilderSettings settings = builder_settings(params);
  std::vector<std::int8_t> monotone;
  // Constraints are taken in the term's order, so position p carries the monotone constraint of
  // features[p]; the interaction sets are then cleared.
  for (const std::uint32_t f : features) monotone.push_back(settings.monotone_of(f));
  settings.monotone = std::move(monotone);
  settings.interaction_sets.reset();
  return std::make_unique<const Prepared>(
      std::move(data),
      tree::builder::make_grower(tree::builder::DataKind::Hist, tree::builder::LeafOutputs::Scalar,
                                 std::move(settings)),
      tree::builder::LeafOutputs::Scalar, max_bin);
}

}  // namespace kelvara::training
