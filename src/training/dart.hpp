// The first step of every tree-boosting round: the round's own generator and
// its gradients. DART dropout (dropping existing trees for the gradients and
// reweighting them after the round) is not available yet: active dropout is
// refused before training, so no round has a drop set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/meta.hpp"
#include "gradient/grad_pair.hpp"
#include "model/model.hpp"
#include "objective/loss.hpp"
#include "rng/rng.hpp"

namespace kelvara::training {

// Salts the round seeds of runs with active dropout.
inline constexpr std::uint64_t kDropoutSalt = 0xDA27;

// Trees dropped in a round: a flag per tree of the model at the round's start.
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

// Seeds the round's generator and writes the gradients of the training
// margins into `out` (rows x outputs).
RoundStart round_gradients(const config::TrainingParams& params, const objective::Loss& loss,
                           const data::MetaInfo& info, const model::BoostedModel& model, std::uint64_t iteration,
                           std::span<const float> margins, std::span<GradPair> out);

}  // namespace kelvara::training
