// Reference: Shi, Li & Li 2019, Gradient Boosting With Piece-Wise Linear Regression Trees (IJCAI).
// Linear leaves: each leaf of a freshly grown tree gets a linear model over the
// numeric features tested on its path, fitted as one regularised Newton step
// on the gradients of the rows that reached it and solved exactly by Gaussian
// elimination with complete pivoting. A leaf whose fit fails keeps its
// constant value.
//
// The fit is the ridge-regularised Newton step alone: the L1 term (`alpha`),
// the `max_delta_step` clip, `min_child_weight` and the leaf's monotone bounds
// do not apply to the line (training refuses monotone constraints together
// with linear leaves).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/leaf_rows.hpp"
#include "tree/regtree.hpp"

namespace kelvara::tree::linear_fit {

// A leaf's linear model: the intercept and the (feature, coefficient) terms in
// path-feature order.
struct LeafFit {
  double intercept = 0.0;
  std::vector<std::pair<std::uint32_t, double>> terms;
};

// Rows per task when rows are routed to their leaves in parallel.
inline constexpr std::size_t kRouteTaskRows = 4096;

// Per node: the ascending numeric features split on from the root down to it
// (leaves only; internal nodes get empty lists). Categorical splits and features
// flagged categorical (bit 0 of `feature_types`) are left out.
std::vector<std::vector<std::uint32_t>> path_features(std::span<const Node> nodes,
                                                      std::span<const std::uint8_t> feature_types);

// The leaf's fit over its member rows (those missing a path feature skipped);
// nothing when fewer than k + 1 rows remain, the system is singular or the
// solution is not finite.
std::optional<LeafFit> fit_leaf(std::span<const std::uint32_t> features, std::span<const std::uint32_t> rows,
                                const data::DMatrix& data, std::span<const GradPair> gpair, double linear_lambda);

// Node n's entry of the linear leaves: a leaf's fit, or its constant value when
// the fit fails; intercept 0 for an internal node.
LeafFit fit_leaf_members(const RegTree& tree, std::size_t n, std::span<const std::uint32_t> features,
                         std::span<const std::uint32_t> rows, const data::DMatrix& data,
                         std::span<const GradPair> gpair, double linear_lambda);

// Fits every leaf of `tree` and stores the result as its linear leaves. The
// member rows come from `leaf_rows` when given, else every row of `row_set` is
// routed to its leaf. `gpair` holds one pair per training row. A single-leaf
// tree is left as it is.
void fit_linear_leaves(RegTree& tree, const data::DMatrix& data, std::span<const GradPair> gpair, double linear_lambda,
                       std::optional<std::span<const LeafRows>> leaf_rows, std::span<const std::uint32_t> row_set);

}  // namespace kelvara::tree::linear_fit
