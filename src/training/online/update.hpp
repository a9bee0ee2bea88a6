// The approximate update: each tree is revisited node by node from the root
// with the statistics cached for it. The rows deleted, added, or whose
// gradient changed become per-row changes (`Delta`s) pushed down the tree;
// every node takes the changes of the rows reaching it into its sums and
// histogram and then keeps its split, unless the split has fallen behind the
// node's best candidates by more than the tolerance allows, in which case its
// subtree is regrown by the histogram tree builder on the rows now reaching
// it. Leaves reached through kept splits get fresh Newton-step values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/quantile.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "training/eval.hpp"
#include "training/online/cache.hpp"
#include "training/online/delta.hpp"
#include "training/online/report.hpp"
#include "training/online/undo.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training::online::update {

struct Revisited {
  std::vector<tree::RegTree> trees;  // one per tree of the model, same order
  UpdateReport report;
};

// The inputs of one update, all borrowed.
struct Incremental {
  const config::TrainingParams* params = nullptr;
  const data::DMatrix* old_data = nullptr;   // the rows the cache describes
  const data::DMatrix* new_data = nullptr;   // the kept rows in order, then the added ones
  const std::vector<bool>* deleted = nullptr;  // one flag per row of old_data
  const model::BoostedModel* model = nullptr;
  double tolerance = 1.0;

  // Revisits every tree in order, changing `cache` in place through `undo`
  // (which restores it unless the caller commits), and calls `on_tree` after
  // each tree with its index as the iteration; a stop ends the update with
  // the interrupted error.
  Result<Revisited> run(cache::Cache& cache, UndoLog& undo, RoundHook& on_tree) const;
};

// The global bins of a row's present cells: every column of a dense row, the
// stored entries of a sparse one, in order; missing cells are skipped.
std::vector<std::uint32_t> row_bins(const data::HistCuts& cuts, const data::DMatrix& matrix, std::uint64_t row);

// Copies the subtree of `source` below node `from` into `target` at its leaf
// `at`: covers, numeric splits with their gains, and leaves scaled by `scale`.
// Nodes are appended depth first, left before right.
void graft(tree::RegTree& target, std::uint32_t at, const tree::RegTree& source, std::uint32_t from, float scale);

}  // namespace kelvara::training::online::update
