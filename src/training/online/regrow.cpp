/*
 * Regrows part of a tree for an approximate update by running the histogram grower over one node's
 * rows. The parameters are limited to the depth left below that node, and every feature is
 * allowed.
 */
#include "training/online/regrow.hpp"

#include <optional>

#include "training/builder_settings.hpp"
#include "tree/builder/grower.hpp"
#include "tree/sampler.hpp"

namespace kelvara::training::online::update {

tree::RegTree grow_subtree(const config::TrainingParams& params, std::uint64_t depth, const data::GHistIndex& index,
                           std::span<const GradPair> gradients, std::span<const std::uint32_t> rows) {
  config::TrainingParams below = params;
  // A max_depth of 0 is left as it is; otherwise, below a node at depth 2 with max_depth 6, the
  // subtree may grow 4 more levels.
  if (below.max_depth != 0) below.max_depth -= depth;
  const auto grower = tree::builder::make_grower(tree::builder::DataKind::Hist, tree::builder::LeafOutputs::Scalar,
                                                 builder_settings(below));
  tree::ColumnSampler every_feature(static_cast<std::uint32_t>(index.n_features), std::nullopt, 0, 1.0, 1.0, 1.0);
  tree::builder::DataView data;
  data.index = &index;
  tree::builder::TreeRequest request;
  request.gradients = tree::builder::TreeGradients::scalar(gradients);
  request.rows = rows;
  request.sampler = &every_feature;
  return grower->grow(data, request).tree;
}

}  // namespace kelvara::training::online::update
