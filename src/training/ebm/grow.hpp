// Term-restricted trees: one tree that may split only on the features of one
// EBM term. The one place EBM training reaches the tree builders.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "training/prepare.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training {

// Grows one tree on `rows` (ascending, not empty) of the prepared training
// data, every feature of `features` (ascending) a candidate at every node and
// no other, with the leaves the builder sets (no learning rate applied).
Result<tree::RegTree> grow_term_tree(const data::DMatrix& dtrain, const Prepared& prepared,
                                     std::span<const GradPair> gradients, std::span<const std::uint32_t> rows,
                                     std::span<const std::uint32_t> features, std::uint64_t seed);

// The same on a term's own prepared data, whose features are the term's
// `features` renumbered 0 .. k-1; the tree's splits are given their features
// back.
Result<tree::RegTree> grow_term_tree_on_own(const data::DMatrix& dtrain, const Prepared& own,
                                            std::span<const GradPair> gradients, std::span<const std::uint32_t> rows,
                                            std::span<const std::uint32_t> features, std::uint64_t seed);

// A term's own prepared data: its histogram index, with a grower of the run's
// settings whose constraints are those of the term's `features` renumbered
// 0 .. k-1.
std::unique_ptr<const Prepared> own_prepared(const config::TrainingParams& params, HistData data,
                                             std::span<const std::uint32_t> features, std::uint64_t max_bin);

}  // namespace kelvara::training
