// Running margins of the training rows and of every evaluation set: they start
// from the model's margins and grow by each new tree, so no round predicts the
// whole model again.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "training/eval.hpp"
#include "tree/leaf_rows.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training {

using tree::LeafRows;

// Training rows from which leaf-row updates run in parallel, in blocks of rows.
inline constexpr std::size_t kLeafRowsParallelRows = 16384;
inline constexpr std::size_t kLeafRowsBlock = 8192;
// Rows from which prediction updates and scaling run in parallel, and the
// fewest rows a task takes.
inline constexpr std::size_t kPredictParallelRows = 4096;
inline constexpr std::size_t kPredictTaskRows = 1024;

class MarginCaches {
 public:
  // Every buffer starts at the model's margins over its data (rows x outputs).
  MarginCaches(const model::BoostedModel& model, const data::DMatrix& dtrain, std::span<const EvalSet> evals);

  // Adds a tree (already scaled by its learning rate) to every buffer: to the
  // training margins from its leaf rows when they list every training row, by
  // prediction otherwise. `vector`: the tree's leaves cover all outputs;
  // otherwise it feeds `output`.
  void add_tree(const tree::RegTree& tree, bool vector, std::size_t output,
                std::optional<std::span<const LeafRows>> leaf_rows);

  // Multiplies every margin by `factor` (in 64 bits, rounded back); 1 changes nothing.
  void scale(double factor);

  // Replaces every buffer by the model's margins over all its trees (after a
  // round that changed the weights of earlier trees).
  void rebuild(const model::BoostedModel& model);

  std::span<const float> train() const { return train_; }
  std::span<const std::vector<float>> evals() const { return evals_; }
  std::size_t n_outputs() const { return n_outputs_; }

 private:
  void add_from_leaf_rows(const tree::RegTree& tree, bool vector, std::size_t output,
                          std::span<const LeafRows> leaf_rows);

  std::vector<float> train_;
  std::vector<std::vector<float>> evals_;
  const data::DMatrix* dtrain_;
  std::span<const EvalSet> eval_sets_;
  std::size_t n_outputs_;
};

// Adds the tree's value of every row of `data` to `buffer` (rows x width): to
// column `output`, or with `vector` its leaf values to the first columns.
void add_tree_margins(const tree::RegTree& tree, const data::DMatrix& data, std::span<float> buffer, std::size_t width,
                      bool vector, std::size_t output);

}  // namespace kelvara::training
