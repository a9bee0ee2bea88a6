// The one place Boulevard training reaches the tree builders.
#pragma once

#include <cstdint>
#include <span>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "training/prepare.hpp"
#include "tree/regtree.hpp"
#include "tree/reuse.hpp"
#include "tree/sampler.hpp"

namespace kelvara::training::boulevard {

// Grows one tree on `rows` (ascending, not empty) from one pair per training
// row, with its leaves as the builder sets them (no learning rate applied);
// `reuse`, when given, records the tree.
Result<tree::RegTree> grow_tree(const Prepared& prepared, const data::DMatrix& dtrain,
                                std::span<const GradPair> gradients, std::span<const std::uint32_t> rows,
                                tree::ColumnSampler sampler, tree::ReuseSet* reuse);

}  // namespace kelvara::training::boulevard
