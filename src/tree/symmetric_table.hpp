// Idea: a symmetric tree evaluated as a table indexed by its level comparisons (as CatBoost applies oblivious trees).
// The lookup table of a symmetric tree (one split shared by every node of a
// level): the leaf is addressed by the bits of the level comparisons, so a walk
// is L comparisons and one table read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvara::tree {

struct CNode;

struct SymmetricLevel {
  std::uint32_t word = 0;
  std::uint32_t threshold = 0;
};

struct SymmetricTree {
  std::vector<SymmetricLevel> levels;    // from the root down
  std::vector<std::uint32_t> leaf_ids;   // 2^L compact node indices
  std::vector<std::uint32_t> leaf_words; // the payload of each of those leaves

  // Slot m: level l (0 at the root) goes to the second child exactly when
  // bit L - 1 - l of m is set.
};

// Tables are kept only for trees of at most this many levels.
inline constexpr std::size_t kMaxSymmetricLevels = 16;

// The table of the tree rooted at `root` in the compact `nodes`, or none when
// the tree is not symmetric, is too deep, or its table would hold more than
// four slots per leaf.
std::optional<SymmetricTree> detect_symmetric(std::span<const CNode> nodes, std::uint32_t root);

}  // namespace kelvara::tree
