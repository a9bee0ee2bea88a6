// The margin engine: initial margins, then the linear booster, the linear-leaf
// path, or the compact forest (chunked row blocks from 16 rows, a one-row walk
// of many trees below that).
#include <algorithm>
#include <vector>

#include "error/invariant.hpp"
#include "model/model.hpp"
#include "model/predict/predict.hpp"
#include "model/predict/traverse.hpp"
#include "pool/pool.hpp"
#include "tree/compact.hpp"
#include "tree/linear_accumulate.hpp"

namespace kelvara::model {
namespace {

// Rows per task when the linear booster is split across threads.
constexpr std::size_t kLinearTaskRows = 256;

// bias first, then each present feature in column order, each product rounded
// before its addition.
void add_linear_booster(const LinearModel& lin, std::size_t n_out, const data::DMatrix& data,
                        std::span<float> margins) {
  const std::size_t rows = static_cast<std::size_t>(data.n_rows());
  const std::size_t w = static_cast<std::size_t>(data.n_cols());
  // Bias entries past n_out are ignored, and outputs past the bias length get no bias.
  const std::size_t n_bias = std::min(lin.bias.size(), n_out);
  const float missing = data.missing();
  const float* weights = lin.weights.data();
  const auto add_feature = [&](float* m, std::size_t f, float v) {
    // Weights are feature-major: feature f's n_out weights start at f x n_out. With n_out = 3,
    // feature 2 uses weights 6..8.
    if ((f + 1) * n_out > lin.weights.size()) error::broken_invariant("linear booster weight beyond its weights");
    const float* wf = weights + f * n_out;
    for (std::size_t k = 0; k < n_out; ++k) m[k] = m[k] + wf[k] * v;
  };
  const auto run = [&](std::size_t begin, std::size_t end) {
    // The entries buffer is reused across the rows of one task call.
    std::vector<std::pair<std::uint32_t, float>> entries;
    for (std::size_t r = begin; r < end; ++r) {
      float* m = margins.data() + r * n_out;
      for (std::size_t k = 0; k < n_bias; ++k) m[k] = m[k] + lin.bias[k];
      // Dense rows have a stride of w columns, and a value equal to the data's missing marker
      // contributes nothing.
      if (const auto* dense = std::get_if<data::DenseStorage>(&data.storage())) {
        const float* row = dense->values.data() + r * w;
        for (std::size_t f = 0; f < w; ++f) {
          if (!data::is_missing(row[f], missing)) add_feature(m, f, row[f]);
        }
        continue;
      }
      // Sparse rows may store columns in any order: visit them ascending, the
      // first entry of a repeated column standing for it.
      const auto& csr = std::get<data::CsrStorage>(data.storage());
      entries.clear();
      for (std::uint64_t e = csr.indptr[r]; e < csr.indptr[r + 1]; ++e) {
        // Column indices at or past the column count are dropped before sorting.
        if (csr.indices[e] < w) entries.emplace_back(csr.indices[e], csr.values[e]);
      }
      // A stable sort keeps equal columns in stored order, which is what lets the first stored
      // entry win below.
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && entries[i].first == entries[i - 1].first) continue;
        if (!data::is_missing(entries[i].second, missing)) add_feature(m, entries[i].first, entries[i].second);
      }
    }
  };
  // Threads are used from 256 rows up with at least two threads. Each row is written only by its
  // own chunk, so the thread count never changes a value.
  if (rows > kLinearTaskRows - 1 && pool::current_threads() >= 2) {
    pool::for_chunks(rows, kLinearTaskRows, 0, run);
  } else {
    run(0, rows);
  }
}

}  // namespace

// Full rows x k base margins are copied as they are, rows-long base margins are broadcast, and
// otherwise base_score fills each row. With 2 rows, k = 3 and base margins [a, b], the result is
// [a, a, a, b, b, b]. When k is 1 both sizes are equal and the copy branch wins.
std::vector<float> initial_margins(std::span<const float> base_score, const data::DMatrix& data) {
  const std::size_t rows = static_cast<std::size_t>(data.n_rows());
  const std::size_t k = base_score.size();
  const auto& base = data.base_margin();
  if (base && base->size() == rows * k) return *base;
  std::vector<float> out(rows * k);
  if (base && base->size() == rows) {
    for (std::size_t r = 0; r < rows; ++r) std::fill_n(out.begin() + r * k, k, (*base)[r]);
    return out;
  }
  for (std::size_t r = 0; r < rows; ++r) std::copy(base_score.begin(), base_score.end(), out.begin() + r * k);
  return out;
}

std::shared_ptr<const tree::CompactForest> BoostedModel::compact_forest() const {
  // The compact forest is obtained from trees_ through forest_.get_or_build and returned as a
  // shared pointer, which keeps it alive while callers traverse it.
  return forest_.get_or_build([this] { return tree::CompactForest::build(trees_); });
}

std::vector<float> margin_from_trees(const BoostedModel& model, const data::DMatrix& data, std::size_t start,
                                     std::size_t end) {
  std::vector<float> margins = initial_margins(model.base_score, data);
  // A linear booster ignores start and end and adds its whole model.
  if (model.linear) {
    add_linear_booster(*model.linear, model.n_outputs, data, margins);
    return margins;
  }
  // Explicit tree weights must cover every tree up to end.
  if (model.tree_weights.is_explicit() && end > model.tree_weights.values().size()) {
    error::broken_invariant("tree index beyond the model's tree weights");
  }
  accumulate_forest(model, data, start, end, [&model](std::size_t j) { return model.tree_weights.weight(j); }, margins);
  return margins;
}

void accumulate_forest(const BoostedModel& model, const data::DMatrix& data, std::size_t start, std::size_t end,
                       const TreeWeightFn& weight, std::span<float> margins) {
  const std::size_t n_out = model.n_outputs;
  if (n_out == 0 || model.num_parallel_tree == 0) error::broken_invariant("model with no outputs or parallel trees");
  if (start > end || end > model.trees().size()) error::broken_invariant("tree range beyond the model's trees");
  const std::size_t rows = static_cast<std::size_t>(data.n_rows());
  if (margins.size() < rows * n_out) error::broken_invariant("margin array shorter than rows x outputs");
  // Only the first rows x n_out values are touched, so a longer span keeps its tail.
  margins = margins.first(rows * n_out);
  if (start == end || rows == 0) return;

  // Weights are gathered once per call, so the per-row loops never call the std::function.
  std::vector<float> weights(end - start);
  for (std::size_t j = start; j < end; ++j) weights[j - start] = weight(j);
  const bool vector_leaf = model.is_vector_leaf();
  // Vector-leaf models never take the linear-leaf path. Otherwise, one tree with linear leaves
  // anywhere in the range sends the whole range to tree::linear.
  if (!vector_leaf) {
    const bool linear_leaves = std::any_of(model.trees().begin() + static_cast<std::ptrdiff_t>(start),
                                           model.trees().begin() + static_cast<std::ptrdiff_t>(end),
                                           [](const tree::RegTree& t) { return t.linear.has_value(); });
    if (linear_leaves) {
      std::vector<std::uint32_t> columns(end - start);
      for (std::size_t j = start; j < end; ++j) {
        // Each tree's output column, passed so the linear path adds into the right margin.
        columns[j - start] = static_cast<std::uint32_t>(model.output_of_tree(j));
      }
      tree::linear::accumulate_forest(model.trees(), start, end, data, columns, weights, margins, n_out);
      return;
    }
  }

  const std::shared_ptr<const tree::CompactForest> forest = model.compact_forest();
  const tree::CompactForest& f = *forest;
  // Each chunk holds rows of n_out margins. A scalar tree adds at its output column with stride
  // n_out, and a vector-leaf tree adds to all outputs.
  if (rows >= kBlockRows) {
    traverse_blocks(data, margins, n_out, [&](const RowBlock& block, std::span<float> chunk, std::size_t n_c) {
      for (std::size_t j = start; j < end; ++j) {
        if (vector_leaf) {
          block.accumulate_vector(f, j, n_c, chunk, n_out, weights[j - start]);
        } else {
          block.accumulate(f, j, n_c, chunk.subspan(model.output_of_tree(j)), n_out, weights[j - start]);
        }
      }
    });
    return;
  }

  // Below kBlockRows, one block is loaded with every row, and each row visits trees start .. end -
  // 1 in ascending order.
  RowBlock block = RowBlock::create(data);
  block.load(0, rows);
  for (std::size_t r = 0; r < rows; ++r) {
    float* m = margins.data() + r * n_out;
    block.walk_row(f, r, start, end, [&](std::size_t j, std::uint32_t leaf) {
      // Vector leaves fill every output, so their column offset is 0.
      add_leaf(f, leaf, weights[j - start], m, n_out, vector_leaf, vector_leaf ? 0 : model.output_of_tree(j));
    });
  }
}

}  // namespace kelvara::model
