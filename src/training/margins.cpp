#include "training/margins.hpp"
#include "model/predict/predict.hpp"

#include <algorithm>

#include "error/invariant.hpp"
#include "pool/pool.hpp"

namespace kelvara::training {

namespace {

// Scaling is a few instructions per value: tasks take many rows each.
constexpr std::size_t kScaleTaskRows = 16384;

// Calls fn(begin, end) over rows [0, rows): in tasks of `task_rows` when the
// rows reach `threshold` and the pool has two threads, else once.
template <class Fn>
void for_rows(std::size_t rows, std::size_t threshold, std::size_t task_rows, Fn&& fn) {
  if (rows >= threshold && pool::current_threads() >= 2) {
    pool::for_chunks(rows, task_rows, 0, fn);
  } else {
    fn(std::size_t{0}, rows);
  }
}

// The leaf values a vector update adds: the leaf vector, or the single value.
std::span<const float> leaf_values(const tree::RegTree& tree, std::size_t node) {
  if (tree.size_leaf_vector >= 2) return tree.leaf_vector(node);
  return std::span<const float>(&tree.nodes[node].leaf_value, 1);
}

}  // namespace

MarginCaches::MarginCaches(const model::BoostedModel& model, const data::DMatrix& dtrain,
                           std::span<const EvalSet> evals)
    : dtrain_(&dtrain), eval_sets_(evals), n_outputs_(model.n_outputs) {
  rebuild(model);
}

void MarginCaches::rebuild(const model::BoostedModel& model) {
  const std::size_t trees = model.trees().size();
  train_ = margin_from_trees(model, *dtrain_, 0, trees);
  evals_.clear();
  evals_.reserve(eval_sets_.size());
  for (const EvalSet& set : eval_sets_) evals_.push_back(margin_from_trees(model, *set.data, 0, trees));
}

void MarginCaches::add_tree(const tree::RegTree& tree, bool vector, std::size_t output,
                            std::optional<std::span<const LeafRows>> leaf_rows) {
  const std::size_t n = n_outputs_;
  // Leaf rows that miss a training row (a builder may leave out rows it cannot
  // use, such as rows of weight 0) cannot update every margin: predict instead.
  bool covering = false;
  if (leaf_rows) {
    std::size_t listed = 0;
    for (const LeafRows& leaf : *leaf_rows) listed += leaf.rows.size();
    covering = listed == train_.size() / std::max<std::size_t>(n, 1);
  }
  if (covering) {
    add_from_leaf_rows(tree, vector, output, *leaf_rows);
  } else {
    add_tree_margins(tree, *dtrain_, train_, n, vector, output);
  }
  const std::size_t sets = std::min(evals_.size(), eval_sets_.size());
  for (std::size_t i = 0; i < sets; ++i) add_tree_margins(tree, *eval_sets_[i].data, evals_[i], n, vector, output);
}

void MarginCaches::add_from_leaf_rows(const tree::RegTree& tree, bool vector, std::size_t output,
                                      std::span<const LeafRows> leaf_rows) {
  const std::size_t n = n_outputs_;
  if (n == 0) error::broken_invariant("margin caches without outputs");
  if (!vector && output >= n) error::broken_invariant("tree output beyond the margin width");
  const std::size_t rows = train_.size() / n;
  for (const LeafRows& leaf : leaf_rows) {
    if (leaf.node >= tree.nodes.size()) error::broken_invariant("leaf rows name a node outside the tree");
  }
  const data::DMatrix& dtrain = *dtrain_;
  float* margins = train_.data();
  // Adds the values of the rows of `ids` (each below `rows`).
  const auto apply = [&](const LeafRows& leaf, std::span<const std::uint32_t> ids) {
    if (vector) {
      const auto values = leaf_values(tree, leaf.node);
      const std::size_t width = std::min(values.size(), n);
      for (const std::uint32_t r : ids) {
        if (r >= rows) error::broken_invariant("leaf row outside the training data");
        for (std::size_t j = 0; j < width; ++j) margins[static_cast<std::size_t>(r) * n + j] += values[j];
      }
      return;
    }
    if (tree.linear) {
      for (const std::uint32_t r : ids) {
        if (r >= rows) error::broken_invariant("leaf row outside the training data");
        const float v = tree.leaf_output(leaf.node, [&](std::uint32_t f) { return dtrain.get(r, f); });
        margins[static_cast<std::size_t>(r) * n + output] += v;
      }
      return;
    }
    const float v = tree.nodes[leaf.node].leaf_value;
    if (n == 1) {
      for (const std::uint32_t r : ids) {
        if (r >= rows) error::broken_invariant("leaf row outside the training data");
        margins[r] += v;
      }
      return;
    }
    for (const std::uint32_t r : ids) {
      if (r >= rows) error::broken_invariant("leaf row outside the training data");
      margins[static_cast<std::size_t>(r) * n + output] += v;
    }
  };

  if (rows < kLeafRowsParallelRows || pool::current_threads() < 2) {
    for (const LeafRows& leaf : leaf_rows) apply(leaf, leaf.rows);
    return;
  }
  // Each block of rows is one task: it finds its rows in every (ascending)
  // leaf list, so every margin is written by exactly one task.
  pool::for_chunks(rows, kLeafRowsBlock, 0, [&](std::size_t begin, std::size_t end) {
    for (const LeafRows& leaf : leaf_rows) {
      const auto first = std::lower_bound(leaf.rows.begin(), leaf.rows.end(), begin);
      const auto last = std::lower_bound(first, leaf.rows.end(), end);
      apply(leaf, std::span<const std::uint32_t>(first, last));
    }
  });
}

void MarginCaches::scale(double factor) {
  if (factor == 1.0) return;
  const std::size_t n = n_outputs_;
  if (n == 0) error::broken_invariant("margin caches without outputs");
  const auto scale_buffer = [&](std::vector<float>& buffer) {
    float* v = buffer.data();
    for_rows(buffer.size() / n, kPredictParallelRows, kScaleTaskRows, [&](std::size_t b, std::size_t e) {
      const std::size_t end = e == buffer.size() / n ? buffer.size() : e * n;
      for (std::size_t i = b * n; i < end; ++i) v[i] = static_cast<float>(static_cast<double>(v[i]) * factor);
    });
  };
  scale_buffer(train_);
  for (auto& buffer : evals_) scale_buffer(buffer);
}

void add_tree_margins(const tree::RegTree& tree, const data::DMatrix& data, std::span<float> buffer, std::size_t width,
                      bool vector, std::size_t output) {
  if (width == 0) error::broken_invariant("margin buffer of width 0");
  if (!vector && output >= width) error::broken_invariant("tree output beyond the margin width");
  // A final shorter chunk (a length that is no multiple of the width) is a row too.
  const std::size_t rows = (buffer.size() + width - 1) / width;
  for_rows(rows, kPredictParallelRows, kPredictTaskRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<float> chunk = buffer.subspan(r * width, std::min(width, buffer.size() - r * width));
      const auto reader = [&](std::uint32_t f) { return data.get(r, f); };
      if (!vector) {
        if (output >= chunk.size()) error::broken_invariant("tree output beyond a margin row");
        chunk[output] += tree.predict_row(reader);
        continue;
      }
      const auto values = leaf_values(tree, tree.walk(reader));
      const std::size_t k = std::min(values.size(), chunk.size());
      for (std::size_t j = 0; j < k; ++j) chunk[j] += values[j];
    }
  });
}

}  // namespace kelvara::training
