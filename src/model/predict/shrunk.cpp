// Margins of shrunk models (trees stored unscaled, one factor per iteration)
// and DART dropout margins, on the paths of the margin engine.
#include <algorithm>

#include "error/invariant.hpp"
#include "model/model.hpp"
#include "model/predict/predict.hpp"
#include "model/predict/traverse.hpp"
#include "tree/compact.hpp"
#include "tree/linear_accumulate.hpp"

namespace kelvara::model {
namespace {

// x = x x factor in f64, rounded to f32; a factor of exactly 1 changes nothing.
void scale(std::span<float> values, double factor) {
  if (factor == 1.0) return;
  // Multiplied in double and rounded to float once.
  for (float& x : values) x = static_cast<float>(static_cast<double>(x) * factor);
}

}  // namespace

std::vector<float> shrunk_margins(const BoostedModel& model, const Shrinkage& record, const data::DMatrix& data,
                                  std::size_t k) {
  // Without base margins, the initial margins are scaled by every factor along with the trees.
  if (!data.base_margin()) {
    std::vector<float> margins = initial_margins(record.base_score, data);
    shrink_and_add(model, record.factors, data, margins, 0, k);
    return margins;
  }
  // Base margins are added after the trees and never scaled.
  std::vector<float> margins(static_cast<std::size_t>(data.n_rows()) * record.base_score.size(), 0.0f);
  // Trees accumulate onto zeros; the unscaled initial margins are added after, up to the shorter
  // length.
  shrink_and_add(model, record.factors, data, margins, 0, k);
  const std::vector<float> init = initial_margins(record.base_score, data);
  for (std::size_t i = 0; i < std::min(init.size(), margins.size()); ++i) margins[i] = init[i] + margins[i];
  return margins;
}

void shrink_and_add(const BoostedModel& model, std::span<const double> factors, const data::DMatrix& data,
                    std::span<float> margins, std::size_t from, std::size_t to) {
  const std::size_t T = model.trees_per_iteration();
  const std::size_t n_out = model.n_outputs;
  if (T == 0 || n_out == 0) error::broken_invariant("model with no trees per iteration");
  // `[from, to)` must cover whole iterations of T trees and have a factor each.
  if (from > to || to > model.trees().size() / T || to > factors.size()) {
    error::broken_invariant("shrinkage range beyond the model's iterations or factors");
  }
  const std::size_t rows = static_cast<std::size_t>(data.n_rows());
  if (margins.size() < rows * n_out) error::broken_invariant("margin array shorter than rows x outputs");
  // Entries past `rows x n_out` are left untouched.
  margins = margins.first(rows * n_out);
  if (from == to || rows == 0) return;
  const std::size_t first = from * T;
  const std::size_t last = to * T;

  const bool vector_leaf = model.is_vector_leaf();
  const bool linear_leaves = std::any_of(model.trees().begin() + static_cast<std::ptrdiff_t>(first),
                                         model.trees().begin() + static_cast<std::ptrdiff_t>(last),
                                         [](const tree::RegTree& t) { return t.linear.has_value(); });
  // One linear-leaf tree in range sends the whole range through the linear accumulator, one
  // iteration at a time, each tree at weight 1 into its own column.
  if (linear_leaves) {
    std::vector<std::uint32_t> columns(T);
    const std::vector<float> ones(T, 1.0f);
    for (std::size_t t = from; t < to; ++t) {
      // Scaling before each iteration's trees gives, for iterations 0..2, `((m x f0 + T0) x f1 +
      // T1) x f2 + T2`.
      scale(margins, factors[t]);
      for (std::size_t j = 0; j < T; ++j) columns[j] = static_cast<std::uint32_t>(model.output_of_tree(t * T + j));
      tree::linear::accumulate_forest(model.trees(), t * T, (t + 1) * T, data, columns, ones, margins, n_out);
    }
    return;
  }

  const std::shared_ptr<const tree::CompactForest> forest = model.compact_forest();
  const tree::CompactForest& f = *forest;
  // From 16 rows on, chunks scale at each iteration's first tree (`j % T == 0`), the same order
  // per row as the row-by-row path.
  if (rows >= kBlockRows) {
    traverse_blocks(data, margins, n_out, [&](const RowBlock& block, std::span<float> chunk, std::size_t n_c) {
      for (std::size_t j = first; j < last; ++j) {
        if (j % T == 0) scale(chunk, factors[j / T]);
        if (vector_leaf) {
          block.accumulate_vector(f, j, n_c, chunk, n_out, 1.0f);
        } else {
          // A scalar tree writes only its own column: the subspan starts there with stride
          // `n_out`.
          block.accumulate(f, j, n_c, chunk.subspan(model.output_of_tree(j)), n_out, 1.0f);
        }
      }
    });
    return;
  }

  // Fewer than 16 rows load as one block and walk row by row, one iteration's trees at a time.
  RowBlock block = RowBlock::create(data);
  block.load(0, rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<float> m = margins.subspan(r * n_out, n_out);
    for (std::size_t t = from; t < to; ++t) {
      scale(m, factors[t]);
      block.walk_row(f, r, t * T, (t + 1) * T, [&](std::size_t j, std::uint32_t leaf) {
        // Vector leaves fill every output, so the column is unused and passed as 0.
        add_leaf(f, leaf, 1.0f, m.data(), n_out, vector_leaf, vector_leaf ? 0 : model.output_of_tree(j));
      });
    }
  }
}

std::vector<float> predict_margin_dropout(const BoostedModel& model, const data::DMatrix& data,
                                          const std::vector<bool>& dropped) {
  // Indices past the end of dropped count as kept.
  std::vector<float> margins = initial_margins(model.base_score, data);
  // An explicit weight list must have a weight for each tree.
  if (model.tree_weights.is_explicit() && model.tree_weights.values().size() < model.trees().size()) {
    error::broken_invariant("tree index beyond the model's tree weights");
  }
  // Dropped trees are still walked, with weight 0: for finite leaves they add
  // a zero, so every path keeps the engine's order of additions.
  accumulate_forest(
      model, data, 0, model.trees().size(),
      [&](std::size_t j) { return j < dropped.size() && dropped[j] ? 0.0f : model.tree_weights.weight(j); }, margins);
  return margins;
}

}  // namespace kelvara::model
