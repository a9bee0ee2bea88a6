// Term-restricted trees: one tree that may split only on the features of one
// EBM term. The one place EBM training reaches the tree builders.
#pragma once

#include <cstdint>
#include <span>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "training/prepare.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training::ebm {

// Grows one tree on `rows` (ascending, not empty) of the prepared training
// data, every feature of `features` (ascending) a candidate at every node and
// no other, with the leaves the builder sets (no learning rate applied).
Result<tree::RegTree> grow(const data::DMatrix& dtrain, const Prepared& prepared, std::span<const GradPair> gradients,
                           std::span<const std::uint32_t> rows, std::span<const std::uint32_t> features,
                           std::uint64_t seed);

}  // namespace kelvara::training::ebm
