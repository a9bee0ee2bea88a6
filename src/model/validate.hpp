// The structural check every trained or loaded model passes before use, and
// the limits of the compact prediction encoding that the check enforces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error/error.hpp"
#include "model/objective/model_objective.hpp"
#include "tree/regtree.hpp"

namespace kelvara::model {

// Step 4 of the check: the objective rebuilt for the model's label width must
// produce the model's outputs, and only multiclass objectives carry a class count.
Status check_objective_width(const ModelObjective& objective, std::size_t num_class, std::size_t n_targets,
                             std::size_t n_outputs, double max_delta_step);

// What the compact prediction forest can encode: split features in 27 bits,
// rebased category-range ends in 30 bits, leaf-vector offsets and node
// indices in 32 bits. Parameters so tests can probe them with small models.
struct CompactLimits {
  std::uint64_t max_split_feature = (std::uint64_t{1} << 27) - 1;
  std::uint64_t max_category_end = (std::uint64_t{1} << 30) - 1;
  std::uint64_t max_leaf_offset = 0xFFFFFFFFu;
  std::uint64_t max_total_nodes = std::uint64_t{1} << 32;
};

// Refuses trees the compact forest cannot represent. The trees must already
// have passed `RegTree::is_valid_for_features`.
Status check_compact_limits(std::span<const tree::RegTree> trees, const CompactLimits& limits = {});

}  // namespace kelvara::model
