// Reference: Zhang & Jung 2021, GBDT-MO: Gradient-Boosted Decision Trees for Multiple Outputs.
// The trees of a round with vector leaves: num_parallel_tree trees, each over
// every output at once, grown on the histogram index one after the other.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "rng/rng.hpp"
#include "training/round.hpp"
#include "training/sampling.hpp"
#include "tree/builder/grower.hpp"

namespace kelvara::training {

// The leaf gradients of a tree grown on a gradient-based sample of reduced
// split gradients: the round's pairs (rows x n) of the sampled rows, divided
// by their keep probability (in f32) as the sample divided its own pairs, and
// zeros for the rows left out.
std::vector<GradPair> sampled_leaf_gradients(std::span<const GradPair> gradients, std::size_t n,
                                             const GradientSample& sample);

// Grows the round's vector-leaf trees on `split` (reduced when `reduced`,
// the leaves then taking the round's `gradients`, rows x n) over the round's
// row subsets, each scaled by eta / num_parallel_tree.
Result<std::vector<SlotTree>> grow_vector_trees(const RoundContext& run, std::uint64_t iteration,
                                                std::span<const GradPair> gradients,
                                                const tree::builder::TreeGradients& split, bool reduced,
                                                const RowSubsets& subsets, rng::Rng& rng);

}  // namespace kelvara::training
