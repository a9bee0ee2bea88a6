/*
 * Translates a run's training parameters into the tree builders' settings and picks the builders'
 * data kind from the tree method. Leaf-weight terms are rounded to 32-bit values, interaction sets
 * are normalised, and monotone directions become signs.
 */
#include "training/builder_settings.hpp"

#include <algorithm>

namespace kelvara::training {

namespace {

// Rounds through float, so 0.1 becomes the float nearest 0.1, widened back to double.
double as_f32(double v) { return static_cast<double>(static_cast<float>(v)); }

std::int8_t monotone_sign(config::Monotone m) {
  switch (m) {
    case config::Monotone::Increasing: return 1;
    case config::Monotone::Decreasing: return -1;
    case config::Monotone::None: break;
  }
  return 0;
}

}  // namespace

tree::builder::BuilderSettings builder_settings(const config::TrainingParams& params) {
  tree::builder::BuilderSettings c;
  // With no constraints the optional stays empty instead of holding an empty list. Each set is
  // sorted and deduplicated, so {3, 1, 3} becomes {1, 3}.
  if (!params.interaction_constraints.empty()) {
    auto& sets = c.interaction_sets.emplace();
    sets.reserve(params.interaction_constraints.size());
    for (const auto& set : params.interaction_constraints) {
      std::vector<std::uint32_t> s = set;
      std::ranges::sort(s);
      s.erase(std::unique(s.begin(), s.end()), s.end());
      sets.push_back(std::move(s));
    }
  }
  c.monotone.reserve(params.monotone_constraints.size());
  for (const auto m : params.monotone_constraints) c.monotone.push_back(monotone_sign(m));
  c.weights = tree::builder::WeightParams{as_f32(params.lambda), as_f32(params.alpha),
                                          as_f32(params.resolved_max_delta_step()), as_f32(params.min_child_weight)};
  // min_child_weight comes from the rounded weights so that growth and leaf weighting use the same
  // value; gamma is not rounded.
  c.growth = tree::builder::GrowthPolicy{.kind = params.grow_policy,
                                         .max_depth = params.max_depth,
                                         .max_leaves = params.max_leaves,
                                         .gamma = params.gamma,
                                         .min_child_weight = c.weights.min_child_weight};
  c.path_smooth = params.path_smooth;
  c.extra_trees = params.extra_trees;
  // Quantized gradients are configured only when the parameters carry that option.
  if (const auto& q = params.use_quantized_grad) {
    c.quantized =
        tree::builder::QuantizeSettings{q->num_grad_quant_bins, q->stochastic_rounding, q->quant_train_renew_leaf};
  }
  return c;
}

tree::builder::DataKind data_kind(const config::TrainingParams& params) {
  switch (params.tree_method) {
    case config::TreeMethod::Exact: return tree::builder::DataKind::Exact;
    case config::TreeMethod::Approx: return tree::builder::DataKind::Approx;
    case config::TreeMethod::Auto:
    case config::TreeMethod::Hist: break;
  }
  // Both `auto` and `hist` reach this line.
  return tree::builder::DataKind::Hist;
}

}  // namespace kelvara::training
