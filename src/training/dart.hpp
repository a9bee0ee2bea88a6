// Reference: Rashmi & Gilad-Bachrach 2015, DART: Dropouts meet Multiple Additive Regression Trees (AISTATS).
// The first and last steps of a tree-boosting round. `round_gradients` seeds
// the round's own generator, draws (for `booster = dart`) which existing trees
// are dropped, and computes the round's gradients without them; `finish_dart`
// shrinks the dropped trees' weights after the round's new trees are in and
// rebuilds the running margins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/meta.hpp"
#include "gradient/grad_pair.hpp"
#include "model/model.hpp"
#include "objective/loss.hpp"
#include "rng/rng.hpp"
#include "rng/tags.hpp"
#include "training/margins.hpp"

namespace kelvara::training {

// Salts the round seeds of runs with active dropout.
inline constexpr std::uint64_t kDropoutSalt = rng::tag::kDart;

// Trees dropped in a round: a flag per tree of the model at the round's start
// and how many are set (at least one).
struct DropSet {
  std::vector<bool> mask;
  std::size_t count = 0;
};

struct RoundStart {
  rng::Rng rng;
  std::optional<DropSet> drop;
};

// `booster = dart` with any of rate_drop, skip_drop, one_drop set.
bool dropout_active(const config::TrainingParams& params);

// The round generator of absolute iteration i: seeded with
// salt ^ seed ^ (i x 0x9E3779B9), wrapping.
rng::Rng round_rng(const config::TrainingParams& params, std::uint64_t iteration);

// The drop draws of a round (one skip draw when skip_drop > 0, one draw per
// tree, one bounded draw for one_drop when none fell); nothing drawn when
// dropout is inactive or the model has no trees.
std::optional<DropSet> draw_drops(const config::TrainingParams& params, std::size_t n_trees, rng::Rng& rng);

// Seeds the round's generator, draws the drops and writes the gradients into
// `out` (rows x outputs): of the running training margins, or with a drop set
// of margins predicted afresh without the dropped trees.
RoundStart round_gradients(const config::TrainingParams& params, const objective::Loss& loss,
                           const data::DMatrix& dtrain, const data::MetaInfo& info, const model::BoostedModel& model,
                           std::uint64_t iteration, std::span<const float> margins, std::span<GradPair> out);

// The weight of the round's new trees: 1, or 1 / (k + eta) in f32 after k drops.
float new_tree_weight(const std::optional<DropSet>& drop, double eta);

// After a dropout round's trees are appended: each dropped tree's weight times
// k / (k + eta) in f32, then every cache recomputed from the whole model.
void finish_dart(model::BoostedModel& model, const DropSet& drop, MarginCaches& caches, double eta);

}  // namespace kelvara::training
