// The one-row walk of many trees (few-rows margins, leaf ids of small
// requests, shrunk margins of few rows). Included by row_block.hpp.
#pragma once

#include <fmt/format.h>

#include <array>
#include <vector>

#include "error/invariant.hpp"
#include "model/predict/row_block.hpp"

namespace kelvara::model {

namespace detail {
// Lockstep batches walk this many trees at once, each at most this deep.
inline constexpr std::size_t kLockstepTrees = 16;
inline constexpr std::uint32_t kLockstepDepth = 16;
// Rows of at most this many features keep their key pairs on the stack.
inline constexpr std::size_t kStackKeyFeatures = 128;

[[noreturn]] inline void feature_beyond_row(std::size_t w, std::uint32_t feature) {
  error::broken_invariant(fmt::format("row has {} features but the tree splits on feature {}", w, feature));
}
}  // namespace detail

template <class Sink>
void RowBlock::walk_row(const tree::CompactForest& forest, std::size_t r, std::size_t start, std::size_t end,
                        Sink&& sink) const {
  if (start > end || end > forest.trees.size()) error::broken_invariant("tree range beyond the compact forest");
  if (variant_ == Variant::Wide) {
    for (std::size_t j = start; j < end; ++j) sink(j, walk_wide(forest, forest.trees[j].root, r));
    return;
  }
  const std::span<const float> row = *dense_row(r);
  const std::size_t w = w_;
  const auto value = [&](std::uint32_t f) {
    if (f >= w) detail::feature_beyond_row(w, f);
    return row[f];
  };

  // Key pairs of the row, computed at the first lockstep batch: position 2f
  // holds the key of x_f, 2f + 1 that of -x_f, so a node reads word / 16.
  std::array<std::uint32_t, 2 * detail::kStackKeyFeatures> stack_keys;
  std::vector<std::uint32_t> heap_keys;
  const std::uint32_t* keys = nullptr;
  const auto row_keys = [&]() -> const std::uint32_t* {
    std::uint32_t* out = stack_keys.data();
    if (w > detail::kStackKeyFeatures) {
      heap_keys.resize(2 * w);
      out = heap_keys.data();
    }
    for (std::size_t f = 0; f < w; ++f) {
      out[2 * f] = tree::order_key(row[f]);
      out[2 * f + 1] = tree::order_key(0.0f - row[f]);
    }
    return out;
  };

  std::size_t j = start;
  for (; end - j >= detail::kLockstepTrees; j += detail::kLockstepTrees) {
    bool lockstep = true;
    std::uint32_t depth = 0;
    for (std::size_t k = 0; k < detail::kLockstepTrees; ++k) {
      const tree::TreeMeta& meta = forest.trees[j + k];
      lockstep = lockstep && !meta.has_categorical && meta.depth <= detail::kLockstepDepth;
      depth = std::max(depth, meta.depth);
    }
    if (!lockstep) {
      for (std::size_t k = 0; k < detail::kLockstepTrees; ++k)
        sink(j + k, forest.walk(forest.trees[j + k].root, value));
      continue;
    }
    std::uint32_t c[detail::kLockstepTrees];
    for (std::size_t k = 0; k < detail::kLockstepTrees; ++k) {
      const tree::TreeMeta& meta = forest.trees[j + k];
      if (meta.max_feature >= w) detail::feature_beyond_row(w, meta.max_feature);
      c[k] = meta.root;
    }
    if (keys == nullptr) keys = row_keys();
    const tree::CNode* nodes = forest.nodes.data();
    // Leaves loop on themselves, so every lane may take all `depth` steps.
    for (std::uint32_t d = 0; d < depth; ++d) {
      for (std::size_t k = 0; k < detail::kLockstepTrees; ++k) {
        const tree::CNode& n = nodes[c[k]];
        c[k] = n.first_child + (keys[n.word >> 4] > n.threshold ? 1u : 0u);
      }
    }
    for (std::size_t k = 0; k < detail::kLockstepTrees; ++k) sink(j + k, c[k]);
  }
  for (; j < end; ++j) sink(j, forest.walk(forest.trees[j].root, value));
}

}  // namespace kelvara::model
