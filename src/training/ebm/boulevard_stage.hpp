// One Boulevard EBM stage: Boulevard boosting over the terms (Zhou and
// Hooker, "Boulevard: regularized stochastic gradient boosted trees and their
// limiting distribution", JMLR 2022, applied term by term). Every round starts
// from the stage's input margins plus the learning rate times the average of
// the earlier rounds and fits one tree per term in term order, each on the
// residual the terms before it left in this round (one backfitting cycle,
// Hastie and Tibshirani, "Generalized Additive Models", 1990, section 4.3);
// each tree is centred to mean zero over the training rows, and at the end
// every tree is scaled by (1 + eta) / rounds. The stage is then a linear
// smoother of the labels whose fitted values estimate them, whatever the
// overlap between terms.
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

namespace kelvara::training::ebm {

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

}  // namespace kelvara::training::ebm
