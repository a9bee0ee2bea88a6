// Reference: Ke et al. 2017 (LightGBM), Algorithm 1: a histogram accumulated row by row.
#include "tree/hist/walk.hpp"

namespace kelvara::tree::hist::walk {

std::vector<FeatureBlock> feature_blocks(std::span<const std::uint32_t> offsets, std::uint64_t n_features,
                                         std::uint64_t budget) {
  std::vector<FeatureBlock> blocks;
  std::uint32_t start = 0;
  for (std::uint32_t j = 1; j <= n_features; ++j) {
    if (offsets[j] - offsets[start] > budget && start < j - 1) {
      blocks.emplace_back(start, j - 1);
      start = j - 1;
    }
  }
  blocks.emplace_back(start, static_cast<std::uint32_t>(n_features));
  return blocks;
}

}  // namespace kelvara::tree::hist::walk
