// Classic EBM training: cyclic gradient boosting over the terms (each round
// gives every term in turn one small shrunk tree, fitted at the margins the
// previous term left) inside outer bags that are trained independently and
// averaged (Lou, Caruana and Gehrke, "Intelligible models for classification
// and regression", KDD 2012, section 3), each bag optionally stopping on its
// own out-of-bag rows and rolling back to its best state.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "metric/metric.hpp"
#include "objective/loss.hpp"
#include "training/ebm/context.hpp"
#include "training/ebm/term_data.hpp"
#include "training/train.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training {

// The early-stopping metric with its sign: scores are sign x value, lower is
// better (sign -1 for a metric to maximise).
struct StopMetric {
  const metric::Metric* metric = nullptr;
  double sign = 1.0;
};

// A bag's early-stopping state over one stage. The window holds the last
// `patience` scores (in term steps); the bag stops once no score in it came
// below the best score before it by more than the tolerance margin.
//
// The best state's margins are not copied at every new best: a snapshot is
// taken at a new best at least `snapshot_every` trees past the last one, and
// the rollback adds the outputs of the trees from the snapshot to the best
// state to it, in order, as training added them (the same sums, so the same
// margins), which costs less than copying every row's margin at each step.
struct Stopper {
  std::deque<double> window;
  std::uint64_t patience = 0;
  double tolerance = 0.0;
  double best_overall = 0.0;
  double best_before_window = 0.0;
  double best_score = 0.0;
  std::size_t best_trees = 0;
  std::vector<float> snapshot;      // the margins after `snapshot_trees` trees
  std::size_t snapshot_trees = 0;   // at most best_trees
  std::size_t snapshot_every = 64;
  bool stopped = false;

  // One term step's score (NaN counts as +infinity) with the bag's state after it.
  void update(double score, std::size_t trees, std::span<const float> margins);
};

struct OutOfBag {
  std::vector<std::uint32_t> rows;  // ascending
  data::DMatrix data;               // the training rows `rows`, with their meta information
};

struct Bag {
  std::vector<std::uint32_t> rows;        // ascending
  std::vector<std::uint32_t> row_groups;  // query bagging: each row's query group
  std::vector<float> margins;             // every training row's margin under this bag's model
  std::vector<std::pair<std::uint32_t, tree::RegTree>> trees;  // this stage's (term, tree), in growth order
  std::optional<OutOfBag> out_of_bag;     // with early stopping
  std::optional<Stopper> stopper;
  std::uint64_t index = 0;
  std::uint64_t n_groups = 0;
  std::uint64_t iteration = 0;  // handed to the loss; +1 per gradient pass

  // The signed metric on the out-of-bag rows; 0 without them.
  double score(const objective::Loss& loss, const StopMetric& metric) const;
};

// Outer bag `b` of the run's training rows, its margins at `intercept`.
// Refuses a bag that holds every row when early stopping needs held-out rows.
Result<Bag> classic_bag(const Run& run, std::uint64_t b, double intercept);

// The entries of `rows` whose query group is kept, in order.
std::vector<std::uint32_t> query_sample(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> row_groups,
                                        std::span<const char> keep);

// One stage of `rounds` cyclic rounds over `steps` in every bag (bags in
// parallel, each at most one round ahead of the oldest round not yet taken),
// the hook asked once per round, in order, on the calling thread, as soon as
// every bag has ended the round. At the end each bag's `trees` holds this stage's trees and `margins`
// the matching margins, rolled back to the best state where early stopping
// watched the bag; after a stop by the hook, a bag that had run the next
// round drops its trees of it and keeps no margins (the run ends there).
Status cycle_bags(const Run& run, const TermData& terms, std::span<Bag> bags, std::span<const TermStep> steps,
                  std::uint64_t stage, std::uint64_t rounds, const std::optional<StopMetric>& metric, HookState& hooks);

}  // namespace kelvara::training
