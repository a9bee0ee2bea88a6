// Reference: Rashmi & Gilad-Bachrach 2015, DART: Dropouts meet Multiple Additive Regression Trees (AISTATS).
#include "training/dart.hpp"
#include "model/predict/predict.hpp"

#include "error/invariant.hpp"

namespace kelvara::training {

// Dropout counts as active only for a DART booster with a positive drop or skip rate, or with
// one_drop set.
bool dropout_active(const config::TrainingParams& params) {
  const auto* dart = std::get_if<config::Dart>(&params.booster);
  return dart != nullptr && (dart->rate_drop > 0.0 || dart->skip_drop > 0.0 || dart->one_drop);
}

rng::Rng round_rng(const config::TrainingParams& params, std::uint64_t iteration) {
  const std::uint64_t salt = dropout_active(params) ? kDropoutSalt : 0;
  // The salt is used only when dropout is active, so a DART run and a plain run with the same seed
  // draw different per-round streams.
  return rng::Rng(salt ^ params.seed ^ (iteration * std::uint64_t{0x9E3779B9u}));
}

std::optional<DropSet> draw_drops(const config::TrainingParams& params, std::size_t n_trees, rng::Rng& rng) {
  if (!dropout_active(params) || n_trees == 0) return std::nullopt;
  const auto& dart = std::get<config::Dart>(params.booster);
  // Draws are consumed in a fixed order for reproducibility: the skip draw, then one draw per
  // tree, then the one_drop pick.
  if (dart.skip_drop > 0.0 && rng.next_f64() < dart.skip_drop) return std::nullopt;
  DropSet drop{std::vector<bool>(n_trees, false), 0};
  for (std::size_t t = 0; t < n_trees; ++t) {
    // Drawn for every tree, even when rate_drop is 0.
    if (rng.next_f64() < dart.rate_drop) {
      drop.mask[t] = true;
      ++drop.count;
    }
  }
  // When no tree was drawn, one_drop forces exactly one uniformly chosen tree into the set;
  // without it the round runs with no dropout.
  if (drop.count == 0) {
    if (!dart.one_drop) return std::nullopt;
    drop.mask[static_cast<std::size_t>(rng.below(n_trees))] = true;
    drop.count = 1;
  }
  return drop;
}

RoundStart round_gradients(const config::TrainingParams& params, const objective::Loss& loss,
                           const data::DMatrix& dtrain, const data::MetaInfo& info, const model::BoostedModel& model,
                           std::uint64_t iteration, std::span<const float> margins, std::span<GradPair> out) {
  RoundStart start{round_rng(params, iteration), std::nullopt};
  start.drop = draw_drops(params, model.trees().size(), start.rng);
  if (start.drop) {
    // With drops, gradients are taken at margins recomputed with the dropped trees masked out, not
    // at the cached margins.
    const std::vector<float> dropped = predict_margin_dropout(model, dtrain, start.drop->mask);
    loss.gradient_info_at(dropped, info, iteration, out);
  } else {
    loss.gradient_info_at(margins, info, iteration, out);
  }
  return start;
}

// With k dropped trees, the new tree is weighted 1 / (k + eta). For k = 2 and eta = 0.3 that is
// about 0.435.
float new_tree_weight(const std::optional<DropSet>& drop, double eta) {
  if (!drop) return 1.0f;
  return 1.0f / (static_cast<float>(drop->count) + static_cast<float>(eta));
}

void finish_dart(model::BoostedModel& model, const DropSet& drop, MarginCaches& caches, double eta) {
  const float k = static_cast<float>(drop.count);
  // Each dropped tree is scaled by k / (k + eta), about 0.870 for k = 2 and eta = 0.3. The margin
  // caches are rebuilt afterwards so they match the new weights.
  const float factor = k / (static_cast<float>(eta) + k);
  if (model.tree_weights.is_explicit()) {
    std::vector<float> weights = model.tree_weights.values();
    for (std::size_t t = 0; t < drop.mask.size() && t < weights.size(); ++t) {
      if (drop.mask[t]) weights[t] = factor * weights[t];
    }
    model.tree_weights = model::TreeWeights(std::move(weights));
  }
  caches.rebuild(model);
}

}  // namespace kelvara::training
