// The checks of every boosting round. Numbers that overflow the float range
// (a huge learning rate or row weights, a custom objective's gradients) give
// a tree or a linear weight that is not finite; every later round then boosts
// from infinite margins. The run ends at the first such round with an error
// that names it and the usual causes, rather than finishing a model that only
// the structural check refuses. A custom objective's gradients are checked
// before any tree is grown from them: a NaN among them would otherwise give
// trees that quietly predict nothing.
#pragma once

#include <cstdint>
#include <span>

#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "model/linear_model.hpp"
#include "objective/loss.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training {

// The gradients of round `round` (rows x outputs): refused with invalid
// parameter `obj`, naming the first row and output, when `loss` is a custom
// objective's and one of them is NaN or infinite. Built-in losses pass
// unread.
Status check_round_gradients(const objective::Loss& loss, std::uint64_t round, std::span<const GradPair> gradients);

// A tree grown (or refreshed) in round `round` as the per-round hook counts it.
Status check_round_tree(std::uint64_t round, const tree::RegTree& tree);

// The linear booster after round `round`.
Status check_round_linear(std::uint64_t round, const model::LinearModel& linear);

}  // namespace kelvara::training
