// Reference: Friedman 2001, Greedy Function Approximation: A Gradient Boosting Machine.
// One boosting round: the gradients that choose the splits (the loss's reduced
// ones for vector leaves, with Langevin noise), the row subsets, the trees
// (num_parallel_tree per output with one output each, or num_parallel_tree
// vector-leaf trees) scaled by eta / num_parallel_tree, then added to the
// running margins and the model with the round's DART weight. The trees with
// one output each are laid out output-major and grown in parallel or one
// after the other.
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
#include "model/model.hpp"
#include "objective/loss.hpp"
#include "rng/rng.hpp"
#include "training/dart.hpp"
#include "training/margins.hpp"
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

// What the one-output trees of a round borrow from the round.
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
  // Phase timing (benchmarks): trees grown one at a time by phase, a round's
  // trees grown in parallel as a whole; null: off.
  tree::builder::GrowthTimes* growth_times = nullptr;
};

// Grows the round's n_outputs x num_parallel_tree trees.
Result<std::vector<SlotTree>> grow_round(const RoundInputs& in);

// What every round of a run borrows from the boosting loop.
struct RoundContext {
  const config::TrainingParams* params = nullptr;
  const data::DMatrix* dtrain = nullptr;
  const objective::Loss* loss = nullptr;
  const Prepared* prepared = nullptr;
  std::span<const std::uint32_t> all_rows;
  const LabelView* labels = nullptr;
  tree::ReuseSet* reuse = nullptr;     // null: no reuse penalties
  const Langevin* langevin = nullptr;  // null: Langevin boosting is off
  std::vector<GradPair>* structure = nullptr;  // Langevin's noisy split gradients, reused every round
  std::vector<GradPair>* scratch = nullptr;    // one output's gradients, reused slot after slot
  tree::builder::GrowthTimes* growth_times = nullptr;  // null: off
  double* margin_seconds = nullptr;                    // null: off
};

// Grows the trees of absolute iteration `iteration` from the round's
// gradients (rows x outputs) and adds them to the caches and the model (with
// a drop set, the caches are rebuilt after them). Fails on split gradients
// the trees cannot use and when a sample or an approximate index fails.
Status boost_round(const RoundContext& run, std::uint64_t iteration, std::span<const GradPair> gradients,
                   RoundStart& start, MarginCaches& caches, model::BoostedModel& model);

// The factor every new leaf is scaled by: eta over the trees grown per output
// and round, in f32.
float leaf_factor(double eta, std::uint64_t num_parallel_tree);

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
