// Margin and leaf prediction over an iteration range: the data is checked
// against the model, the range resolved, the work handed to the margin engine,
// the shrunk-model path or the row-block kernels.
#include <fmt/format.h>

#include "model/model.hpp"
#include "model/predict/checks.hpp"
#include "model/predict/predict.hpp"
#include "model/predict/traverse.hpp"
#include "tree/compact.hpp"

namespace kelvara::model {

// The column count is checked before the base margin. With 100 rows and 3 outputs, a base margin
// of 100 or 300 values passes, and the error reports 300 as expected.
Status check_prediction_data(const BoostedModel& model, const data::DMatrix& data) {
  if (data.n_cols() != model.n_features) {
    return fail(error::DimensionMismatch{"prediction feature count", model.n_features, data.n_cols()});
  }
  if (const auto& base = data.base_margin()) {
    const std::uint64_t rows = data.n_rows();
    if (base->size() != rows && base->size() != rows * model.n_outputs) {
      return fail(error::DimensionMismatch{"prediction base_margin length", rows * model.n_outputs, base->size()});
    }
  }
  return {};
}

// Without shrinkage, iterations become tree indices by multiplying by the trees per iteration T.
// With T = 3, iterations [2, 5) select trees 6 through 14. With shrinkage, only prefixes of
// iterations can be predicted.
Result<PredictionArray> predict_margin(const BoostedModel& model, const data::DMatrix& data,
                                       const std::optional<Iterations>& iterations) {
  KV_CHECK(check_prediction_data(model, data));
  const IterationRange range = KV_TRY(model.resolve_iterations(iterations, "iterations"));
  PredictionArray out;
  out.rows = static_cast<std::size_t>(data.n_rows());
  out.width = model.n_outputs;
  if (!model.shrinkage) {
    const std::size_t T = model.trees_per_iteration();
    out.values = margin_from_trees(model, data, range.begin * T, range.end * T);
    return out;
  }
  // Each shrink step rescales every earlier iteration, so a shrunk model's margins exist only for
  // prefixes and any nonzero start is refused.
  if (range.begin != 0) {
    return fail(error::IncompatibleModel{
        "iterations", fmt::format("a model trained with model shrinkage rescales its earlier iterations every "
                                  "iteration, so a range starting at iteration {} has no meaning; use a range "
                                  "starting at 0",
                                  range.begin)});
  }
  out.values = shrunk_margins(model, *model.shrinkage, data, range.end);
  return out;
}

namespace {

// Leaf indices of trees begin .. end - 1 over checked data.
Result<LeafArray> leaf_ids(const BoostedModel& model, const data::DMatrix& data, std::size_t begin, std::size_t end,
                           const pool::StopCheck& stop) {
  LeafArray out;
  out.rows = static_cast<std::size_t>(data.n_rows());
  out.trees = end - begin;
  const std::size_t n = out.trees;
  // The ids are zero-filled first, so an empty tree range or zero rows returns a correctly sized
  // array at once.
  out.ids.assign(out.rows * n, 0u);
  if (n == 0 || out.rows == 0) return out;

  const std::shared_ptr<const tree::CompactForest> forest = model.compact_forest();
  const tree::CompactForest& f = *forest;
  // From kBlockRows rows on, chunks of rows are traversed in blocks. Each chunk is row-major with
  // stride n, and subspan(t - begin) moves to tree t's column.
  if (out.rows >= kBlockRows) {
    const bool done = traverse_blocks(
        data, std::span<std::uint32_t>(out.ids), n,
        [&](const RowBlock& block, std::span<std::uint32_t> chunk, std::size_t n_c) {
          for (std::size_t t = begin; t < end; ++t) block.original_leaf_ids(f, t, n_c, chunk.subspan(t - begin), n);
        },
        stop);
    // A false return means the stop check answered, so the partial ids are dropped and the stopped
    // error is returned.
    if (!done) return fail(pool::stopped());
    return out;
  }
  // Below kBlockRows, one block holds every row, and each row is walked through trees begin .. end
  // - 1. The compact leaf is mapped back through original_ids to its index in the tree's own node
  // array.
  RowBlock block = RowBlock::create(data);
  block.load(0, out.rows);
  for (std::size_t r = 0; r < out.rows; ++r) {
    std::uint32_t* row = out.ids.data() + r * n;
    block.walk_row(f, r, begin, end, [&](std::size_t t, std::uint32_t leaf) { row[t - begin] = f.original_ids[leaf]; });
  }
  return out;
}

}  // namespace

Result<LeafArray> predict_leaf(const BoostedModel& model, const data::DMatrix& data,
                               const std::optional<Iterations>& iterations, const pool::StopCheck& stop) {
  KV_CHECK(check_prediction_data(model, data));
  const IterationRange range = KV_TRY(model.resolve_iterations(iterations, "iterations"));
  const std::size_t T = model.trees_per_iteration();
  // Any range whose first tree is not tree 0 is rejected. This is a parameter error, unlike the
  // broken invariant of predict_leaf_of_trees.
  if (range.begin * T != 0) {
    return fail(error::invalid_parameter(
        "iterations", "leaf prediction supports only ranges starting at iteration 0; slice the model instead"));
  }
  return leaf_ids(model, data, 0, range.end * T, stop);
}

Result<LeafArray> predict_leaf_of_trees(const BoostedModel& model, const data::DMatrix& data, std::size_t begin,
                                        std::size_t end, const pool::StopCheck& stop) {
  KV_CHECK(check_prediction_data(model, data));
  // A tree range outside the model is a broken invariant here, not a returned error, so callers
  // must pass valid bounds.
  if (begin > end || end > model.trees().size()) error::broken_invariant("leaf prediction of trees the model lacks");
  return leaf_ids(model, data, begin, end, stop);
}

Result<LeafArray> predict_leaf_all(const BoostedModel& model, const data::DMatrix& data, const pool::StopCheck& stop) {
  // Both bounds are left unbounded and are turned into a range by resolve_iterations.
  return predict_leaf(model, data, Iterations{Bound::unbounded(), Bound::unbounded()}, stop);
}

}  // namespace kelvara::model
