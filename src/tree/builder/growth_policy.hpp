// Reference: Shi 2007, Best-first Decision Tree Learning; Langley & Sage 1994, Oblivious Decision Trees.
// Growth policies: which node of a growing tree is split next and whether a
// searched split is taken. Depth-wise growth splits every node of a level
// before the next level; loss-guided growth (best-first, LightGBM's leaf-wise
// growth) splits the open node of largest gain next until the leaf budget is
// spent; symmetric growth (oblivious trees, as in CatBoost) gives a whole
// level one split. Every builder asks its one policy object; a policy's
// growth loop over a builder's node operations is that builder's policy file.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kelvara::tree::builder {

enum class GrowPolicy : std::uint8_t { Depthwise, Lossguide, Symmetric };
inline constexpr std::array<std::string_view, 3> kGrowPolicyNames{"depthwise", "lossguide", "symmetric"};

// The least gain a split must bring, whatever gamma is.
inline constexpr double kMinSplitGain = 1e-6;
static_assert(static_cast<float>(kMinSplitGain) == 1e-6f);

struct GrowthPolicy {
  GrowPolicy kind = GrowPolicy::Depthwise;
  std::uint64_t max_depth = 6;   // 0: unlimited
  std::uint64_t max_leaves = 0;  // 0: unlimited
  double gamma = 0.0;            // least loss reduction of a split
  // The least hessian of a child; the same 32-bit value as the weights' one.
  double min_child_weight = 1.0;

  // Nodes are split level by level (every policy but loss-guided growth).
  bool by_levels() const { return kind != GrowPolicy::Lossguide; }
  // A node at `depth` (the root's is 0) may still be split. Symmetric trees
  // are sized by max_depth alone (0: a single leaf); else 0 means no limit.
  bool depth_allows(std::uint64_t depth) const {
    if (kind == GrowPolicy::Symmetric) return depth < max_depth;
    return max_depth == 0 || depth < max_depth;
  }
  // A tree of `leaves` leaves may still split one of them.
  bool leaves_allow(std::uint64_t leaves) const { return max_leaves == 0 || leaves < max_leaves; }
  // Depth-wise growth never searches the children made at the depth limit.
  bool children_stay_leaves(std::uint64_t child_depth) const {
    return kind == GrowPolicy::Depthwise && !depth_allows(child_depth);
  }

  // Whether a split's gain is worth taking; written so that NaN fails.
  bool gain_worthwhile(double gain) const { return gain > kMinSplitGain && gain >= gamma; }
  // The same for a 32-bit gain, measured against gamma narrowed to 32 bits
  // (vector-leaf trees keep their gains in 32 bits).
  bool gain_worthwhile_f32(float gain) const {
    return gain > static_cast<float>(kMinSplitGain) && gain >= static_cast<float>(gamma);
  }
  // Whether a split with these gain and child hessians is taken.
  bool takes(double gain, double left_hess, double right_hess) const {
    return gain_worthwhile(gain) && right_hess >= min_child_weight && right_hess > 0.0 &&
           left_hess >= min_child_weight && left_hess > 0.0;
  }
};

}  // namespace kelvara::tree::builder
