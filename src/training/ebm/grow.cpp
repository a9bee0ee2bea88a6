#include "training/ebm/grow.hpp"

#include <vector>

#include "tree/sampler.hpp"

namespace kelvara::training::ebm {

Result<tree::RegTree> grow(const data::DMatrix& dtrain, const Prepared& prepared, std::span<const GradPair> gradients,
                           std::span<const std::uint32_t> rows, std::span<const std::uint32_t> features,
                           std::uint64_t seed) {
  tree::ColumnSampler sampler =
      tree::ColumnSampler::fixed(std::vector<std::uint32_t>(features.begin(), features.end()), seed);
  const TreeInputs inputs{gradients, rows, nullptr};
  GrownTree grown = KV_TRY(prepared.build_tree(dtrain, inputs, std::move(sampler), nullptr, seed, false));
  return std::move(grown.tree);
}

}  // namespace kelvara::training::ebm
