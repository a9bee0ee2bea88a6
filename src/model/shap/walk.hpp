// The QuadratureTreeSHAP walks over one `ShapTree`: every node is visited,
// both children of every split, and the path's Shapley weights travel as a
// polynomial held at the rule's eight points. Depth is unbounded, so the walk
// keeps its own stack instead of recursing.
//
// `Additive` gives per-feature contributions for one row or eight rows at
// once (each row bit-identical to its single-row walk); `Interaction` gives
// main effects and pairwise interactions for one row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/shap/forest.hpp"
#include "model/shap/quadrature.hpp"
#include "simd/vec4.hpp"

namespace kelvara::model {

// The `q` value of a feature that is not on the current path.
inline constexpr double kOffPath = -999.0;
inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

// The double-precision edge delta, used where the f32 terms overflow:
// sum_k A S_k / (1 + A u_k) - sum_k B S_k / (1 + B u_k), A = e - 1, B = q0 - 1.
float edge_delta_f64(std::span<const float, 8> points, std::span<const float, 8> sums, double e, double q0);

struct PathEntry {
  double q = 0.0;
  std::uint32_t feature = 0;
  std::uint32_t previous = kNoEntry;
  std::uint8_t shadowed = 0;
};

// The path polynomial at the eight points (two 4-lane vectors).
struct PathValues {
  simd::f32x4 lo;
  simd::f32x4 hi;
};

// One internal node on the walk's stack, for `B` rows: the node's path values
// and scales, which child is hot per row, the first child's sums and the edge
// being walked (the saved and the new q value per row).
template <std::size_t B>
struct WalkFrame {
  std::uint32_t node = 0;
  std::uint8_t stage = 0;  // 0: first child next, 1: second child next, 2: done
  std::array<bool, B> first_hot{};
  std::array<float, B> scale{};
  std::array<PathValues, B> path{};
  std::array<PathValues, B> first_sums{};
  std::array<double, B> saved{};
  std::array<double, B> e{};
};

// Scratch of the additive walk over groups of B rows (1 or 8): q values
// (feature-major, B per feature, all kOffPath between walks) and the walk's
// own stack, reused across rows and trees.
template <std::size_t B>
struct AdditiveScratch {
  explicit AdditiveScratch(std::size_t n_features) : q(n_features * B, kOffPath) {}
  std::vector<double> q;
  std::vector<WalkFrame<B>> frames;
};

// Scratch of the interaction walk of one row.
struct InteractionScratch {
  explicit InteractionScratch(std::size_t n_features) : q(n_features, kOffPath), active(n_features, kNoEntry) {}
  std::vector<double> q;
  std::vector<std::uint32_t> active;  // per feature: its deepest entry
  std::vector<PathEntry> entries;
  std::vector<WalkFrame<1>> frames;
};

// Adds the tree's unweighted contributions of one row into acc[f]. `row`
// holds the row's values (missing as NaN). The root must not be a leaf.
void walk_additive(const ShapTree& tree, const QuadratureRule& rule, std::span<const float> row,
                   AdditiveScratch<1>& scratch, std::span<float> acc);

// The same for eight rows: values feature-major (8 per feature), acc row-major
// (row i's feature f at i x n_features + f).
void walk_additive8(const ShapTree& tree, const QuadratureRule& rule, std::span<const float> values,
                    AdditiveScratch<8>& scratch, std::span<float> acc, std::size_t n_features);

// Adds the tree's weighted main effects into main[f] and its interactions
// into block[f x stride + g] (stride = n_features + 1) for one row.
void walk_interaction(const ShapTree& tree, const QuadratureRule& rule, std::span<const float> row,
                      InteractionScratch& scratch, float weight, std::span<float> main, std::span<float> block,
                      std::size_t stride);

}  // namespace kelvara::model
