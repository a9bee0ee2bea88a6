#include "training/online/regrow.hpp"

#include <optional>

#include "tree/builder/hist/builder.hpp"
#include "tree/builder/settings.hpp"
#include "tree/hist/hist.hpp"
#include "tree/sampler.hpp"

namespace kelvara::training::online::update {

tree::RegTree grow_subtree(const config::TrainingParams& params, std::uint64_t depth, const data::GHistIndex& index,
                           std::span<const GradPair> gradients, std::span<const std::uint32_t> rows) {
  config::TrainingParams below = params;
  if (below.max_depth != 0) below.max_depth -= depth;
  tree::ColumnSampler every_feature(static_cast<std::uint32_t>(index.n_features), std::nullopt, 0, 1.0, 1.0, 1.0);
  tree::builder::hist::HistTreeBuilder builder(tree::builder::BuilderConfig::make(below), std::nullopt,
                                               tree::hist::kCpuBackend, 0);
  return builder.build_inner(index, gradients, rows, every_feature, false).first;
}

}  // namespace kelvara::training::online::update
