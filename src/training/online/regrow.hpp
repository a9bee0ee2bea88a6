// The one place where an approximate update grows a tree: the histogram
// method's grower over a node's rows, with the depth left below that node.
#pragma once

#include <cstdint>
#include <span>

#include "config/params.hpp"
#include "data/ghist_index.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training::online::update {

// Grows a tree over `rows` of `index` from `gradients` (one pair per row of
// the index) with the parameters' settings, `max_depth` reduced by `depth`,
// every feature allowed; its leaves are not scaled by the learning rate.
tree::RegTree grow_subtree(const config::TrainingParams& params, std::uint64_t depth, const data::GHistIndex& index,
                           std::span<const GradPair> gradients, std::span<const std::uint32_t> rows);

}  // namespace kelvara::training::online::update
