// The trees of one boosting round when every tree has one output:
// num_parallel_tree trees per output, laid out output-major, grown in
// parallel or one after the other, each scaled by its learning rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "rng/rng.hpp"
#include "training/prepare.hpp"
#include "training/row_sampling.hpp"
#include "training/sglb.hpp"
#include "tree/reuse.hpp"

namespace kelvara::training {

// One tree to grow in the round.
struct TreeSlot {
  std::span<const std::uint32_t> rows;
  std::size_t output = 0;
  std::size_t tree = 0;  // among the num_parallel_tree trees of its output
  bool collect_leaf_rows = false;
  // Grown on every training row with its own gradients and no dropout pending:
  // the training margins may be updated from its leaf rows.
  bool margins_from_leaf_rows = false;
};

// A slot's result, in slot order.
struct SlotTree {
  tree::RegTree tree;
  std::vector<tree::LeafRows> leaf_rows;  // empty unless the slot collected them
  std::size_t output = 0;
  bool margins_from_leaf_rows = false;
};

// Everything a round borrows from the boosting loop.
struct RoundInputs {
  const config::TrainingParams* params = nullptr;
  const data::DMatrix* dtrain = nullptr;
  const Prepared* prepared = nullptr;
  // The gradients the trees grow on, and the noise-free ones (the same buffer
  // unless Langevin noise was added); rows x outputs, row-major.
  std::span<const GradPair> gradients;
  std::span<const GradPair> clean_gradients;
  std::size_t n_outputs = 1;
  std::uint64_t iteration = 0;  // absolute
  std::span<const std::uint32_t> all_rows;
  const RowSubsets* subsets = nullptr;
  rng::Rng* rng = nullptr;
  tree::ReuseSet* reuse = nullptr;
  bool dropped = false;  // DART dropped trees this round
  // Langevin boosting renews the leaves from the noise-free gradients; null: off.
  const Langevin* langevin = nullptr;
  // Per-output approximate indexes of this round (empty when there are none).
  std::span<const std::unique_ptr<IndexCell>> cells;
  // One output's gradients, reused slot after slot on the sequential path.
  std::vector<GradPair>* scratch = nullptr;
  // Phase timing of trees grown one at a time (benchmarks); null: off.
  tree::builder::GrowthTimes* growth_times = nullptr;
};

// Grows the round's n_outputs x num_parallel_tree trees.
Result<std::vector<SlotTree>> grow_round(const RoundInputs& in);

// Grows the tree of one slot and scales its leaves by eta / num_parallel_tree.
Result<SlotTree> grow_sampled_tree(const RoundInputs& in, const TreeSlot& slot, const TreeInputs& inputs,
                                   tree::ColumnSampler sampler, std::uint64_t seed, tree::ReuseSet* reuse,
                                   tree::builder::GrowthTimes* times = nullptr);

// A tree's column sampler over `dtrain`'s features (and its feature weights).
tree::ColumnSampler column_sampler(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                   std::uint64_t seed);

// An output-major copy: element k x rows + r is the pair of row r, output k.
std::vector<GradPair> gather_outputs(std::span<const GradPair> gradients, std::size_t n_outputs);

}  // namespace kelvara::training
