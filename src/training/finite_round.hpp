// The check at the end of every boosting round. Numbers that overflow the
// float range (a huge learning rate or row weights, a custom objective's
// gradients) give a tree or a linear weight that is not finite; every later
// round then boosts from infinite margins. The run ends at the first such round
// with an error that names it and the usual causes, rather than finishing a
// model that only the structural check refuses.
#pragma once

#include <cstdint>

#include "error/error.hpp"
#include "model/linear_model.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training {

// A tree grown (or refreshed) in round `round` as the per-round hook counts it.
Status check_round_tree(std::uint64_t round, const tree::RegTree& tree);

// The linear booster after round `round`.
Status check_round_linear(std::uint64_t round, const model::LinearModel& linear);

}  // namespace kelvara::training
