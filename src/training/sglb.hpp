// Reference: Ustimenko & Prokhorenkova 2021, SGLB: Stochastic Gradient Langevin Boosting (ICML).
// Stochastic gradient Langevin boosting: Gaussian noise on the gradients that
// decide a round's tree structure, and leaf values re-estimated from the
// noise-free gradients with noise of their own. Every draw is counter-based
// (seed, iteration, tree, position), so no value depends on thread scheduling
// or on the order in which the trees of a round grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/leaf_rows.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training {

// Pairs per task of the structure noise.
inline constexpr std::size_t kStructureNoiseChunk = 8192;
// Fewest rows per task when leaf renewal routes rows through a tree.
inline constexpr std::size_t kRenewRouteRows = 1024;

// Draw j (from 0) of the counter-based normal stream with key K: Box-Muller
// (cosine branch) of the SplitMix64 outputs at states K + 2j x gamma and
// K + (2j + 1) x gamma, both uniforms in (0, 1].
double langevin_draw(std::uint64_t key, std::uint64_t j);

// A run's Langevin settings, fixed for the whole run.
struct Langevin {
  // The regularisation narrowed to f32 (and widened wherever it is used).
  // Held as float: GCC 12's SLP vectorizer folds paired double -> float ->
  // double round trips away, which would skip the narrowing.
  float lambda = 0.0f;
  float alpha = 0.0f;
  float max_delta_step = 0.0f;  // resolved; 0: no bound
  float min_child_weight = 0.0f;
  double noise_scale = 0.0;  // sqrt(2 / (temperature x eta))
  std::uint64_t seed = 0;

  // The settings of a run at `temperature`.
  static Langevin from_params(const config::TrainingParams& params, double temperature);
  // The settings of a run on `rows` training rows, when Langevin boosting is
  // on: the temperature is the row count under posterior sampling, else
  // `diffusion_temperature`.
  static std::optional<Langevin> of_run(const config::TrainingParams& params, std::uint64_t rows);

  // A noisy copy of `gradients` (rows x outputs) in `scratch`: pair g's
  // gradient plus noise_scale times draw g of the round's structure stream;
  // hessians unchanged. Returns the filled scratch.
  static std::span<const GradPair> structure_gradients(std::uint64_t seed, std::span<const GradPair> gradients,
                                                       std::uint64_t iteration, std::vector<GradPair>& scratch,
                                                       double noise_scale);

  // What a renewal reads besides the tree.
  struct RenewInputs {
    const data::DMatrix* dtrain = nullptr;
    std::span<const GradPair> gradients;   // noise-free, rows x n_outputs
    std::span<const std::uint32_t> rows;   // the rows the tree grew on
    std::span<const tree::LeafRows> leaf_rows;  // empty: route `rows`
    std::size_t n_outputs = 1;
    std::uint64_t iteration = 0;
    std::uint64_t tree_index = 0;  // within the round
  };

  // Overwrites the leaf values of a freshly grown tree (before its eta
  // scaling): the leaf's Newton step from the noise-free sums with noise,
  // soft-thresholded by alpha and clamped by max_delta_step; 0 for a leaf
  // below min_child_weight. `vector`: the tree's leaves hold every output;
  // otherwise it is the tree of `output`.
  void renew_leaves(tree::RegTree& tree, bool vector, std::size_t output, const RenewInputs& in) const;
};

}  // namespace kelvara::training
