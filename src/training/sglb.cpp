// Reference: Ustimenko & Prokhorenkova 2021, SGLB: Stochastic Gradient Langevin Boosting (ICML).
#include "training/sglb.hpp"

#include <cmath>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "rng/splitmix.hpp"
#include "rng/tags.hpp"

namespace kelvara::training {

namespace {

// Gradient and hessian sums of one leaf value.
struct Sums {
  // Summed in double from the pairs' f32 values; renew_leaves adds rows in a fixed order (the leaf
  // lists' order, or row order), so a leaf's sums do not depend on threads.
  double g = 0.0;
  double h = 0.0;
};

// Whether a leaf with hessian sum h gets a value (and so a draw).
bool weighs_enough(const Langevin& s, double h) { return h > 0.0 && h >= static_cast<double>(s.min_child_weight); }

// Newton step with noise: the noise, scaled by sqrt(lambda + h), is added to the gradient sum
// before soft-thresholding. For example, g = 3 with noise term 0.5, alpha = 1, lambda = 1 and h =
// 4 give l = 2.5, w = -2.5 / 5 = -0.5, and a bound of 0.3 clamps this to -0.3.
double leaf_value(const Langevin& s, const Sums& sums, double draw) {
  const double h = sums.h;
  // A leaf too light for a value gets 0 whatever its draw; renew_leaves also passes draw 0 then.
  if (!weighs_enough(s, h)) return 0.0;
  const double lambda = s.lambda;
  const double alpha = s.alpha;
  const double bound = s.max_delta_step;
  double l = sums.g + draw * s.noise_scale * std::sqrt(lambda + std::fabs(h));
  if (l > alpha) {
    l -= alpha;
  } else if (l < -alpha) {
    l += alpha;
  } else {
    l = 0.0;
  }
  double w = -l / (lambda + h);
  // A bound of 0 turns clamping off; copysign keeps the step's direction when clamping.
  if (bound != 0.0 && std::fabs(w) > bound) w = std::copysign(bound, w);
  return w;
}

}  // namespace

// Draw j reads only stream positions 2j + 1 and 2j + 2 (j = 0 uses 1 and 2, j = 1 uses 3 and 4),
// so draws never share inputs and any draw can be computed alone, on any thread.
double langevin_draw(std::uint64_t key, std::uint64_t j) {
  const rng::SplitMixSequence stream(key);
  return rng::stateless_normal_open(stream.at(2 * j + 1), stream.at(2 * j + 2));
}

Langevin Langevin::from_params(const config::TrainingParams& params, double temperature) {
  Langevin s;
  s.lambda = static_cast<float>(params.lambda);
  s.alpha = static_cast<float>(params.alpha);
  s.max_delta_step = static_cast<float>(params.resolved_max_delta_step());
  s.min_child_weight = static_cast<float>(params.min_child_weight);
  // For example, temperature 1 and eta 0.5 give sqrt(2 / 0.5) = 2; a higher temperature or eta
  // gives less noise.
  s.noise_scale = std::sqrt(2.0 / (temperature * params.eta));
  s.seed = params.seed;
  return s;
}

std::optional<Langevin> Langevin::of_run(const config::TrainingParams& params, std::uint64_t rows) {
  if (!params.langevin_on()) return std::nullopt;
  // Posterior sampling takes precedence over a configured diffusion temperature; with neither, the
  // default temperature applies.
  double temperature = config::Langevin::kDefaultTemperature;
  if (params.posterior_sampling) {
    temperature = static_cast<double>(rows);
  } else if (params.langevin->diffusion_temperature) {
    temperature = *params.langevin->diffusion_temperature;
  }
  return from_params(params, temperature);
}

std::span<const GradPair> Langevin::structure_gradients(std::uint64_t seed, std::span<const GradPair> gradients,
                                                        std::uint64_t iteration, std::vector<GradPair>& scratch,
                                                        double noise_scale) {
  // The key depends on the seed and the iteration only, so every tree of a round sees the same
  // noisy gradients.
  const std::uint64_t key = rng::hash_chain(seed, {rng::tag::kLangevinStructure, iteration});
  scratch.clear();
  scratch.assign(gradients.begin(), gradients.end());
  pool::for_chunks(scratch.size(), kStructureNoiseChunk, kStructureNoiseChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t g = b; g < e; ++g) {
      // The draw index is the pair's flat index g, so the chunking does not change any value; only
      // gradients get noise, and hessians are copied unchanged.
      const double noisy = static_cast<double>(scratch[g].grad) + noise_scale * langevin_draw(key, g);
      scratch[g].grad = static_cast<float>(noisy);
    }
  });
  // The returned span views scratch and stays valid only until scratch is next changed.
  return scratch;
}

void Langevin::renew_leaves(tree::RegTree& tree, bool vector, std::size_t output, const RenewInputs& in) const {
  const std::size_t n = in.n_outputs;
  // e is the number of values per node: every output for a vector-leaf tree, else one. Sums, draws
  // and leaf_vectors all use the index node x e + j.
  const std::size_t e = vector ? n : 1;
  const std::size_t nodes = tree.nodes.size();
  if (n == 0 || (!vector && output >= n)) error::broken_invariant("leaf renewal of an output beyond the gradients");
  if (vector && tree.size_leaf_vector != n) error::broken_invariant("leaf vectors not as long as the outputs");
  std::vector<Sums> sums(nodes * e);
  const auto add_row = [&](std::size_t node, std::uint32_t r) {
    const std::size_t first = static_cast<std::size_t>(r) * n;
    if (first + n > in.gradients.size()) error::broken_invariant("leaf row outside the gradients");
    for (std::size_t j = 0; j < e; ++j) {
      // A scalar tree reads only its own output's column: with n = 3, output 2 and row 4, the pair
      // at 4 x 3 + 2 = 14.
      const GradPair& p = in.gradients[first + (vector ? j : output)];
      Sums& s = sums[node * e + j];
      s.g += static_cast<double>(p.grad);
      s.h += static_cast<double>(p.hess);
    }
  };
  // Row lists already known per leaf are used directly; otherwise every training row of the tree
  // is routed through it.
  if (!in.leaf_rows.empty()) {
    for (const tree::LeafRows& leaf : in.leaf_rows) {
      if (leaf.node >= nodes) error::broken_invariant("leaf rows name a node outside the tree");
      for (const std::uint32_t r : leaf.rows) add_row(leaf.node, r);
    }
  } else {
    // Route every row first (in parallel), then add in row order.
    std::vector<std::uint32_t> leaf_of(in.rows.size());
    const data::DMatrix& d = *in.dtrain;
    // Each task writes only its own leaf_of slots; the sums are then taken serially in row order,
    // so the float sums do not depend on the schedule.
    pool::for_chunks(in.rows.size(), kRenewRouteRows, kRenewRouteRows, [&](std::size_t b, std::size_t end) {
      for (std::size_t i = b; i < end; ++i) {
        const std::uint32_t r = in.rows[i];
        leaf_of[i] = static_cast<std::uint32_t>(tree.walk([&](std::uint32_t f) { return d.get(r, f); }));
      }
    });
    for (std::size_t i = 0; i < in.rows.size(); ++i) add_row(leaf_of[i], in.rows[i]);
  }

  // The leaf stream is keyed by iteration and tree within the round, under a tag distinct from the
  // structure stream, so leaf noise is independent of structure noise.
  const std::uint64_t key = rng::hash_chain(seed, {rng::tag::kLangevinLeaves, in.iteration, in.tree_index});
  for (std::size_t node = 0; node < nodes; ++node) {
    if (!tree.nodes[node].is_leaf()) continue;
    for (std::size_t j = 0; j < e; ++j) {
      const std::size_t i = node * e + j;
      const Sums& s = sums[i];
      // Only leaves that get a value draw (their index is theirs either way).
      const double draw = weighs_enough(*this, s.h) ? langevin_draw(key, i) : 0.0;
      // Every leaf is overwritten, including light leaves, which are set to 0.
      const auto value = static_cast<float>(leaf_value(*this, s, draw));
      if (vector) {
        tree.leaf_vectors[i] = value;
      } else {
        tree.nodes[node].leaf_value = value;
      }
    }
  }
}

}  // namespace kelvara::training
