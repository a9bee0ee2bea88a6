// One Boulevard EBM stage: Boulevard boosting over the terms (Zhou and
// Hooker, "Boulevard: regularized stochastic gradient boosted trees and their
// limiting distribution", JMLR 2022, applied term by term). Every round starts
// from the stage's input margins plus the learning rate times the average of
// the earlier rounds, grows one tree per term on that residual (in parallel,
// each on its own row sample) and then sets all the round's leaves together
// to the ridge fit of the residual on their centred indicators
// (ebm/round_ridge.hpp), so every tree has mean zero over the training rows
// and terms that share a signal share it. At the end every tree is scaled by
// (1 + eta) / rounds. The stage is then, in its limit, a kernel ridge
// regression of its residual on the mean of the rounds' maps.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "training/ebm/context.hpp"
#include "training/ebm/term_data.hpp"
#include "training/train.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training {

struct StageTrees {
  std::vector<std::pair<std::uint32_t, tree::RegTree>> trees;  // (term, scaled tree), in growth order
  std::vector<double> margins;                                 // every training row's margin after the stage
};

// Runs stage `stage` (0 main terms, 1 pairs) of `rounds` rounds over `steps`
// from `input` (one margin per training row). A hook stop ends the rounds;
// the trees are scaled by the rounds done.
Result<StageTrees> boulevard_stage(const Run& run, const TermData& terms, std::span<const TermStep> steps,
                                   std::span<const double> input, std::uint64_t stage, std::uint64_t rounds,
                                   HookState& hooks);

}  // namespace kelvara::training
