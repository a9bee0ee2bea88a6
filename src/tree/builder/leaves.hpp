// Reference: Chen & Guestrin 2016 (XGBoost), Section 2.2, Eq. 5: the leaf weight -G / (H + lambda).
// Finished leaves: their final values, and exact gradient sums over row lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gradient/grad_pair.hpp"
#include "tree/builder/settings.hpp"
#include "tree/constraints.hpp"
#include "tree/gain.hpp"
#include "tree/leaf_rows.hpp"
#include "tree/regtree.hpp"

namespace kelvara::tree::builder {

// Writes every leaf's value from its sums and bounds; internal nodes untouched.
void finalize_leaf_values(std::span<Node> nodes, std::span<const GradStats> stats, std::span<const Bounds> bounds,
                          const WeightParams& weights);

// The exact sum of the listed rows' pairs, in list order.
GradStats sum_rows(std::span<const GradPair> gpair, std::span<const std::uint32_t> rows);

}  // namespace kelvara::tree::builder
