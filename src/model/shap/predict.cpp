// Contributions and interactions over rows: the request's checks, the SHAP
// forest, then the walks over 8-row chunks (contributions) or single rows
// (interactions), each task writing only its own rows.
#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "model/model.hpp"
#include "model/predict/checks.hpp"
#include "model/predict/predict.hpp"
#include "model/predict/row_block.hpp"
#include "model/shap/forest.hpp"
#include "model/shap/quadrature.hpp"
#include "model/shap/shap.hpp"
#include "model/shap/walk.hpp"
#include "pool/pool.hpp"

namespace kelvara::model {
namespace {

// Rows per chunk of a contributions request; contribs_group walks exactly this many rows at once
// through walk_additive8, and a shorter chunk goes row by row.
constexpr std::size_t kGroupRows = 8;

// Calls run(begin, end) over chunk indices [0, chunks): on the calling thread
// for one chunk or a one-thread pool, else as a parallel loop whose tasks take
// at least `grain` chunks. Each call makes its own scratch and reuses it across
// its chunks; no output depends on how the chunks are shared out.
template <class Run>
void for_tasks(std::size_t chunks, std::size_t grain, Run&& run) {
  // With one chunk or a single thread, the whole range runs inline as one call.
  if (chunks <= 1 || pool::current_threads() < 2) {
    run(std::size_t{0}, chunks);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
}

// Per-task state of a contributions request.
struct ContribTask {
  // values and acc each hold eight rows' worth of features; acc starts at zero and is later
  // cleared only for the features of the next tree.
  ContribTask(const data::DMatrix& data, std::size_t features)
      : block(RowBlock::create_dense(data)),
        group(features),
        single(features),
        values(features * kGroupRows),
        acc(features * kGroupRows, 0.0f) {}

  RowBlock block;
  AdditiveScratch<8> group;
  AdditiveScratch<1> single;
  std::vector<float> values;  // the group's rows, feature-major
  std::vector<float> acc;     // per row of the group, per feature
};

// The request's array of zeros: `per_output` values for every row and output.
AttributionArray zero_attributions(const AttributionSetup& s, std::size_t per_output) {
  AttributionArray out;
  out.rows = s.rows;
  out.outputs = s.outputs;
  out.features = s.features;
  out.values.assign(s.rows * s.outputs * per_output, 0.0f);
  return out;
}

// The bias cell follows the features in each output's slot; trees never write it, so it starts at
// zero and ends as the forest's bias for output o plus the row's initial margin, added in that
// order.
void finish_bias(const AttributionSetup& s, const ShapForest& forest, std::size_t row, std::size_t o, float* out_row) {
  float& bias = out_row[o * s.stride + s.features];
  bias = forest.bias[o] + bias;
  bias = bias + s.margins[row * s.outputs + o];
}

void contribs_group(const AttributionSetup& s, const ShapForest& forest, const QuadratureRule& rule, ContribTask& task,
                    std::size_t r0, float* out) {
  const std::size_t F = s.features;
  for (std::size_t i = 0; i < kGroupRows; ++i) {
    // Transposes the eight rows to feature-major, values[f * 8 + i], the layout walk_additive8
    // reads; acc stays row-major with stride F.
    const std::span<const float> row = *task.block.dense_row(i);
    for (std::size_t f = 0; f < F; ++f) task.values[f * kGroupRows + i] = row[f];
  }
  const std::size_t row_size = s.outputs * s.stride;
  for (std::size_t o = 0; o < s.outputs; ++o) {
    for (const std::uint32_t t : forest.by_output[o]) {
      const ShapTree& tree = forest.trees[t];
      for (std::size_t i = 0; i < kGroupRows; ++i) {
        // Only the tree's own split features are cleared, since the walk adds only into those
        // cells and only those are read back below.
        for (const std::uint32_t f : tree.features) task.acc[i * F + f] = 0.0f;
      }
      // A tree whose root is a leaf contributes nothing per feature; its value reaches the output
      // only through the bias.
      if (!tree.nodes[0].is_leaf()) walk_additive8(tree, rule, task.values, task.group, task.acc, F);
      const float w = forest.weights[t];
      for (std::size_t i = 0; i < kGroupRows; ++i) {
        float* cells = out + (r0 + i) * row_size + o * s.stride;
        // The walk's sums are unweighted; the tree's weight is applied here with one fused
        // multiply-add per cell.
        for (const std::uint32_t f : tree.features) cells[f] = std::fmaf(task.acc[i * F + f], w, cells[f]);
      }
    }
    for (std::size_t i = 0; i < kGroupRows; ++i) finish_bias(s, forest, r0 + i, o, out + (r0 + i) * row_size);
  }
}

// The one-row form of contribs_group: row i of the loaded block, written at output row `row`; acc
// borrows the first F entries of the task's buffer.
void contribs_row(const AttributionSetup& s, const ShapForest& forest, const QuadratureRule& rule, ContribTask& task,
                  std::size_t i, std::size_t row, float* out) {
  const std::span<const float> values = *task.block.dense_row(i);
  std::span<float> acc(task.acc.data(), s.features);
  float* out_row = out + row * s.outputs * s.stride;
  for (std::size_t o = 0; o < s.outputs; ++o) {
    for (const std::uint32_t t : forest.by_output[o]) {
      const ShapTree& tree = forest.trees[t];
      for (const std::uint32_t f : tree.features) acc[f] = 0.0f;
      if (!tree.nodes[0].is_leaf()) walk_additive(tree, rule, values, task.single, acc);
      const float w = forest.weights[t];
      float* cells = out_row + o * s.stride;
      for (const std::uint32_t f : tree.features) cells[f] = std::fmaf(acc[f], w, cells[f]);
    }
    finish_bias(s, forest, row, o, out_row);
  }
}

// M = (M + M^T) / 2 above the diagonal, then each diagonal entry the main
// effect minus the rest of its row, so every row sums to the contribution.
void settle_block(float* m, std::span<const float> main, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = j + 1; k < n; ++k) {
      const float v = (m[j * n + k] + m[k * n + j]) * 0.5f;
      m[j * n + k] = v;
      m[k * n + j] = v;
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    float d = main[k];
    for (std::size_t l = 0; l < n; ++l) {
      if (l != k) d = d - m[k * n + l];
    }
    m[k * n + k] = d;
  }
}

}  // namespace

// Fails when the data checks or the iteration range fail, when the range does not start at 0, when
// a shrinkage model is asked for less than all its trees, or when a selected tree has linear
// leaves. Example: iterations up to 5 with 3 trees per iteration select the first 15 trees.
Result<AttributionSetup> attribution_prologue(const BoostedModel& model, const data::DMatrix& data,
                                              const std::optional<Iterations>& iterations, std::string_view operation) {
  KV_CHECK(check_prediction_data(model, data));
  const IterationRange range = KV_TRY(model.resolve_iterations(iterations, "iterations"));
  if (range.begin != 0) {
    return fail(error::invalid_parameter(
        "iterations",
        fmt::format("{} supports only ranges starting at iteration 0; slice the model instead", operation)));
  }
  const std::size_t n_trees = range.end * model.trees_per_iteration();
  if (model.shrinkage && n_trees != model.trees().size()) {
    return fail(error::IncompatibleModel{
        "iterations", fmt::format("{} of a model trained with model shrinkage covers the whole ensemble only; "
                                  "`slice(0, k, 1)` builds the model after `k` iterations",
                                  operation)});
  }
  for (std::size_t t = 0; t < n_trees; ++t) {
    if (model.trees()[t].linear) {
      return fail(error::IncompatibleModel{
          "linear_tree", "SHAP contributions and interactions are not defined for models with linear leaves"});
    }
  }
  AttributionSetup s;
  s.margins = initial_margins(model.base_score, data);
  s.n_trees = n_trees;
  s.rows = static_cast<std::size_t>(data.n_rows());
  s.outputs = model.n_outputs;
  s.features = model.n_features;
  // Each output's slot holds the features and then the bias, hence features + 1.
  s.stride = model.n_features + 1;
  return s;
}

void linear_contribs(const BoostedModel& model, const data::DMatrix& data, std::size_t row,
                     std::span<const float> margins, std::span<float> out) {
  // Returns with out untouched, so callers keep the zeros they filled in.
  if (!model.linear) return;
  const std::size_t O = model.n_outputs;
  const std::size_t S = model.n_features + 1;
  for (std::size_t i = 0; i < model.n_features; ++i) {
    const std::optional<float> x = data.get(row, i);
    // A missing value leaves its cells as they were, giving no contribution.
    if (!x) continue;
    // Weights are stored per feature with the outputs innermost, at index i * O + o.
    for (std::size_t o = 0; o < O; ++o) out[o * S + i] = *x * model.linear->weights[i * O + o];
  }
  for (std::size_t o = 0; o < O; ++o) out[o * S + model.n_features] = margins[row * O + o] + model.linear->bias[o];
}

Result<AttributionArray> predict_contribs(const BoostedModel& model, const data::DMatrix& data,
                                          const std::optional<Iterations>& iterations) {
  const AttributionSetup s = KV_TRY(attribution_prologue(model, data, iterations, "contribution prediction"));
  const ShapForest forest = KV_TRY(shap_forest(model, s.n_trees, s.outputs));
  const QuadratureRule& rule = shap_rule();
  AttributionArray out = zero_attributions(s, s.stride);
  float* values = out.values.data();
  const std::size_t row_size = s.outputs * s.stride;
  // Tasks take at least four chunks of eight rows; each chunk writes only its own rows of values,
  // so tasks never share output cells.
  for_tasks(pool::chunk_count(s.rows, kGroupRows), 4, [&](std::size_t c0, std::size_t c1) {
    // A linear booster's rows need no tree walk; each row's slots are written directly.
    if (model.linear) {
      for (std::size_t r = c0 * kGroupRows; r < std::min(s.rows, c1 * kGroupRows); ++r) {
        linear_contribs(model, data, r, s.margins, std::span<float>(values + r * row_size, row_size));
      }
      return;
    }
    ContribTask task(data, s.features);
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t r0 = c * kGroupRows;
      // Only a chunk holding fewer than eight rows takes the per-row path.
      const std::size_t n = std::min(kGroupRows, s.rows - r0);
      task.block.load(r0, n);
      if (n == kGroupRows) {
        contribs_group(s, forest, rule, task, r0, values);
      } else {
        for (std::size_t i = 0; i < n; ++i) contribs_row(s, forest, rule, task, i, r0 + i, values);
      }
    }
  });
  return out;
}

Result<AttributionArray> predict_interactions(const BoostedModel& model, const data::DMatrix& data,
                                              const std::optional<Iterations>& iterations) {
  const AttributionSetup s = KV_TRY(attribution_prologue(model, data, iterations, "interaction prediction"));
  const ShapForest forest = KV_TRY(shap_forest(model, s.n_trees, s.outputs));
  const QuadratureRule& rule = shap_rule();
  const std::size_t S = s.stride;
  const std::size_t matrix = S * S;
  AttributionArray out = zero_attributions(s, matrix);
  float* values = out.values.data();
  // Here each chunk is a single row, with at least eight rows per task.
  for_tasks(s.rows, 8, [&](std::size_t r0, std::size_t r1) {
    if (model.linear) {
      std::vector<float> contribs(s.outputs * S);
      for (std::size_t r = r0; r < r1; ++r) {
        std::fill(contribs.begin(), contribs.end(), 0.0f);
        linear_contribs(model, data, r, s.margins, contribs);
        for (std::size_t o = 0; o < s.outputs; ++o) {
          float* m = values + (r * s.outputs + o) * matrix;
          // A linear model has no interactions: only the diagonal receives the contributions, and
          // the rest of each matrix stays zero.
          for (std::size_t i = 0; i < S; ++i) m[i * S + i] = contribs[o * S + i];
        }
      }
      return;
    }
    // Scratch, main effects and row block are made once per task and reused for all its rows and
    // outputs.
    InteractionScratch scratch(s.features);
    std::vector<float> main(S);
    RowBlock block = RowBlock::create_dense(data);
    for (std::size_t r = r0; r < r1; ++r) {
      block.load(r, 1);
      const std::span<const float> row = *block.dense_row(0);
      for (std::size_t o = 0; o < s.outputs; ++o) {
        float* m = values + (r * s.outputs + o) * matrix;
        // main collects the weighted main effects of output o's trees, while walk_interaction adds
        // the weighted pair terms straight into the matrix m.
        std::fill(main.begin(), main.end(), 0.0f);
        for (const std::uint32_t t : forest.by_output[o]) {
          const ShapTree& tree = forest.trees[t];
          if (tree.nodes[0].is_leaf()) continue;
          walk_interaction(tree, rule, row, scratch, forest.weights[t], main, std::span<float>(m, matrix), S);
        }
        // The walk never touches the bias entry of main, so it ends as the forest bias plus the
        // initial margin; the bias row and column of m stay zero apart from the diagonal that
        // settle_block writes.
        main[s.features] = forest.bias[o] + main[s.features];
        main[s.features] = s.margins[r * s.outputs + o] + main[s.features];
        settle_block(m, main, S);
      }
    }
  });
  return out;
}

}  // namespace kelvara::model
