// Idea: a symmetric tree evaluated as a table indexed by its level comparisons (as CatBoost applies oblivious trees).
#include "tree/symmetric_table.hpp"

#include "error/invariant.hpp"
#include "tree/compact.hpp"

namespace kelvara::tree {

// Walks the tree level by level. A node is a leaf when `first_child` is itself, and its children
// sit at `first_child` and `first_child + 1`. Every split on a level must share one word and
// threshold; a categorical node or a mismatch yields nothing.
std::optional<SymmetricTree> detect_symmetric(std::span<const CNode> nodes, std::uint32_t root) {
  SymmetricTree table;
  std::vector<std::uint32_t> level{root};
  std::vector<std::uint32_t> next;
  std::uint64_t leaves = 0;
  while (!level.empty()) {
    next.clear();
    std::optional<SymmetricLevel> split;
    for (std::uint32_t c : level) {
      const CNode& n = nodes[c];
      if (n.first_child == c) {
        ++leaves;
        continue;
      }
      if (is_categorical_node(n)) return std::nullopt;
      if (!split) {
        split = SymmetricLevel{n.word, n.threshold};
      } else if (split->word != n.word || split->threshold != n.threshold) {
        return std::nullopt;
      }
      next.push_back(n.first_child);
      next.push_back(n.first_child + 1);
    }
    if (split) {
      // A tree deeper than `kMaxSymmetricLevels` is rejected.
      if (table.levels.size() == kMaxSymmetricLevels) return std::nullopt;
      table.levels.push_back(*split);
    }
    level.swap(next);
  }

  const std::size_t depth = table.levels.size();
  const std::uint64_t slots = std::uint64_t{1} << depth;
  // Tables pay off only when most slots are distinct leaves.
  if (depth < 2 || 4 * leaves < slots) return std::nullopt;
  table.leaf_ids.resize(slots);
  table.leaf_words.resize(slots);
  // Slot m takes the bit for level s from the high end, (m >> (depth-1-s)) & 1, and a 1 picks the
  // second child. A walk that meets a leaf early stops there, so several slots then share that
  // leaf.
  for (std::uint64_t m = 0; m < slots; ++m) {
    std::uint32_t c = root;
    for (std::size_t s = 0; s < depth && nodes[c].first_child != c; ++s) {
      c = nodes[c].first_child + static_cast<std::uint32_t>((m >> (depth - 1 - s)) & 1u);
    }
    if (nodes[c].first_child != c) error::broken_invariant("symmetric table slot does not end on a leaf");
    table.leaf_ids[m] = c;
    table.leaf_words[m] = nodes[c].payload;
  }
  return table;
}

}  // namespace kelvara::tree
