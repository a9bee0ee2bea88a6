// A boosting round of multi-output trees: num_parallel_tree trees, each over
// every output at once with vector leaves, grown on the histogram index and
// added to the margins and the model one after the other.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/bin_index.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "model/model.hpp"
#include "objective/loss.hpp"
#include "training/dart.hpp"
#include "training/margins.hpp"
#include "training/prepare.hpp"
#include "training/row_sampling.hpp"
#include "training/sampling.hpp"
#include "training/sglb.hpp"
#include "tree/builder/growth_times.hpp"

namespace kelvara::training {

// What a multi-output round borrows from the boosting loop.
struct MultiRoundInputs {
  const config::TrainingParams* params = nullptr;
  const data::DMatrix* dtrain = nullptr;
  const objective::Loss* loss = nullptr;
  const Prepared* prepared = nullptr;
  std::span<const GradPair> gradients;  // the round's, rows x outputs
  std::size_t n_outputs = 2;
  std::uint64_t iteration = 0;  // absolute
  std::span<const std::uint32_t> all_rows;
  const LabelView* labels = nullptr;
  const Langevin* langevin = nullptr;       // null: Langevin boosting is off
  std::vector<GradPair>* structure = nullptr;  // Langevin's noisy split gradients, reused
  tree::builder::GrowthTimes* growth_times = nullptr;  // null: off
  double* margin_seconds = nullptr;                    // null: off
};

// The leaf gradients of a tree grown on a gradient-based sample of reduced
// split gradients: the round's pairs (rows x n) of the sampled rows, divided
// by their keep probability (in f32) as the sample divided its own pairs, and
// zeros for the rows left out.
std::vector<GradPair> sampled_leaf_gradients(std::span<const GradPair> gradients, std::size_t n,
                                             const GradientSample& sample);

// Grows the round's trees after `round_gradients` and adds them to the caches
// and to the model (with a drop set, the caches are rebuilt after them). Fails
// on reduced split gradients of the wrong length or together with monotone
// constraints, and when a gradient-based sample fails.
Status grow_multi_round(const MultiRoundInputs& in, RoundStart& start, MarginCaches& caches,
                        model::BoostedModel& model);

}  // namespace kelvara::training
