// Reference: Chen & Guestrin 2016 (XGBoost), Section 3.1 and Algorithm 2: per-node gradient histograms over quantile bins.
// The update cache is the histogram method's per-node statistics kept after
// training, one histogram per internal node, filled in row order.
#include "training/online/cache.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "error/alloc.hpp"
#include "objective/loss.hpp"
#include "pool/pool.hpp"
#include "training/online/cells.hpp"

namespace kelvara::training::online::cache {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A histogram task covers this many features at every node, so that on dense
// data its bins of a row sit in one cache line and its cells of a whole tree
// stay near the core.
constexpr std::size_t kFeatureBlock = 8;
// Below this many rows a level's routing stays on the calling thread.
constexpr std::size_t kParallelRows = 16384;
constexpr std::size_t kRouteChunk = 8192;

// RegTree::goes_left, with its numeric case inline: routing is most of the
// cost of a tree's pass over the rows.
inline bool routes_left(const tree::RegTree& tree, const tree::Node& node, const Cells& cells, std::uint64_t row) {
  const std::optional<float> x = cells(row, node.split_feature);
  if (node.is_categorical) return tree::RegTree::goes_left(tree.categories, node, x);
  return x ? *x < node.split_cond : node.default_left;
}

// The end node of a row below `start`.
inline std::uint32_t end_node(const tree::RegTree& tree, std::uint32_t start, const Cells& cells, std::uint64_t row) {
  std::uint32_t n = start;
  while (!tree.nodes[n].is_leaf()) {
    const tree::Node& node = tree.nodes[n];
    n = static_cast<std::uint32_t>(routes_left(tree, node, cells, row) ? node.left : node.right);
  }
  return n;
}

// The internal nodes above each end node of a subtree, from its start down,
// flattened: chain(n) = nodes[begin[n], begin[n + 1]) for an end node n.
struct Chains {
  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> nodes;
  std::span<const std::uint32_t> of(std::uint32_t n) const {
    return std::span<const std::uint32_t>(nodes).subspan(begin[n], begin[n + 1] - begin[n]);
  }
};

Chains chains_below(const tree::RegTree& tree, std::uint32_t start) {
  const std::size_t count = tree.nodes.size();
  std::vector<std::vector<std::uint32_t>> path(count);
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    const tree::Node& node = tree.nodes[n];
    if (node.is_leaf()) continue;
    for (const auto child : {node.left, node.right}) {
      auto& p = path[static_cast<std::size_t>(child)];
      p = path[n];
      p.push_back(n);
      stack.push_back(static_cast<std::uint32_t>(child));
    }
  }
  Chains c;
  c.begin.reserve(count + 1);
  for (std::size_t n = 0; n < count; ++n) {
    c.begin.push_back(static_cast<std::uint32_t>(c.nodes.size()));
    if (tree.nodes[n].is_leaf()) c.nodes.insert(c.nodes.end(), path[n].begin(), path[n].end());
  }
  c.begin.push_back(static_cast<std::uint32_t>(c.nodes.size()));
  return c;
}

// Adds each row's pair to the cells of its bins in features [first, last) at
// every internal node above its end node, rows in order.
template <class Id>
void add_bins(const Id* ids, const data::GHistIndex& index, std::span<const std::uint32_t> rows,
              std::span<const std::uint32_t> ends, const Chains& chains, std::span<const GradPair> gradients,
              std::uint64_t first_feature, std::uint64_t end_feature, std::span<NodeCache> nodes) {
  const auto& ptrs = index.cuts.cut_ptrs;
  const std::uint32_t lo = ptrs[first_feature], hi = ptrs[end_feature];
  const std::uint64_t width = end_feature - first_feature;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    const GradPair g = gradients[r];
    const std::uint64_t begin = index.row_ptr[r], end = index.row_ptr[r + 1];
    for (const std::uint32_t n : chains.of(ends[i])) {
      tree::GradStats* hist = nodes[n].histogram.data();
      if (index.dense) {
        // Every row holds every feature, in feature order.
        const Id* row = ids + begin + first_feature;
        for (std::uint64_t k = 0; k < width; ++k) hist[row[k]].add(g);
      } else {
        for (std::uint64_t k = begin; k < end; ++k) {
          const std::uint32_t b = ids[k];
          if (b >= lo && b < hi) hist[b].add(g);
        }
      }
    }
  }
}

}  // namespace

std::uint64_t cache_bytes(const model::BoostedModel& model, std::uint64_t total_bins, std::uint64_t rows) {
  std::uint64_t internal = 0;
  for (const tree::RegTree& tree : model.trees()) {
    for (const tree::Node& node : tree.nodes) internal += node.is_leaf() ? 0 : 1;
  }
  const std::uint64_t histograms =
      error::saturating_product(error::saturating_product(internal, total_bins), sizeof(tree::GradStats));
  const std::uint64_t gradients =
      error::saturating_product(error::saturating_product(model.trees().size(), rows), sizeof(GradPair));
  return error::saturating_sum(histograms, gradients);
}

Status check_cache_size(std::uint64_t needed, std::uint64_t memory) {
  if (needed <= memory) return {};
  return fail(error::invalid_parameter(
      "mode", fmt::format("the approximate mode's update cache needs {} bytes, more than the {} bytes of this "
                          "machine's memory; use the exact mode (`OnlineParams.exact()`)",
                          needed, memory)));
}

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return kMax;
  return error::saturating_product(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}

// One sweep over the rows in order: each row's end node first, then per
// block of features a task adds every row to the cells of that block at each
// internal node on its path. A cell belongs to one feature and so to one task,
// and each task takes the rows in order: the per-row walk's sums bit for bit,
// while the sweep reads the rows' bins and pairs in their storage order.
void fill_subtree(const tree::RegTree& tree, std::uint32_t start, std::span<const std::uint32_t> rows,
                  std::span<const GradPair> gradients, const data::GHistIndex& index, const data::DMatrix& matrix,
                  std::span<NodeCache> nodes) {
  const std::uint64_t total_bins = index.cuts.total_bins();
  const Cells cells(matrix);
  std::vector<std::uint32_t> ends(rows.size());
  pool::for_chunks(rows.size(), kRouteChunk, kParallelRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ends[i] = end_node(tree, start, cells, rows[i]);
  });
  const Chains chains = chains_below(tree, start);
  // A histogram for every internal node that some row reaches, before the writes.
  std::vector<bool> reached(tree.nodes.size(), false);
  for (const std::uint32_t n : ends) reached[n] = true;
  for (std::size_t n = 0; n < tree.nodes.size(); ++n) {
    if (!reached[n]) continue;
    for (const std::uint32_t a : chains.of(static_cast<std::uint32_t>(n))) {
      if (nodes[a].histogram.empty()) nodes[a].histogram.assign(total_bins, tree::GradStats{});
    }
  }
  // Tasks 0..blocks-1 fill the histograms, the last one the sums.
  const std::uint64_t blocks = pool::chunk_count(index.n_features, kFeatureBlock);
  pool::for_chunks(
      blocks + 1, 1, rows.size() >= kParallelRows ? 2 : blocks + 2, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
          if (t == blocks) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
              const GradPair& g = gradients[rows[i]];
              for (const std::uint32_t n : chains.of(ends[i])) nodes[n].stats.add(g);
              nodes[ends[i]].stats.add(g);
            }
            continue;
          }
          const std::uint64_t first = t * kFeatureBlock;
          const std::uint64_t last = std::min<std::uint64_t>(first + kFeatureBlock, index.n_features);
          std::visit(
              [&](const auto& ids) { add_bins(ids.data(), index, rows, ends, chains, gradients, first, last, nodes); },
              index.index.ids);
        }
      });
}

void fill_subtree_by_rows(const tree::RegTree& tree, std::uint32_t start, std::span<const std::uint32_t> rows,
                          std::span<const GradPair> gradients, const data::GHistIndex& index,
                          const data::DMatrix& matrix, std::span<NodeCache> nodes) {
  const std::uint64_t total_bins = index.cuts.total_bins();
  const Cells cells(matrix);
  for (const std::uint32_t r : rows) {
    const GradPair& g = gradients[r];
    std::uint32_t n = start;
    while (true) {
      NodeCache& cache = nodes[n];
      cache.stats.add(g);
      const tree::Node& node = tree.nodes[n];
      if (node.is_leaf()) break;
      if (cache.histogram.empty()) cache.histogram.assign(total_bins, tree::GradStats{});
      for (std::uint64_t k = index.row_ptr[r]; k < index.row_ptr[r + 1]; ++k) cache.histogram[index.index[k]].add(g);
      const bool left = tree::RegTree::goes_left(tree.categories, node, cells(r, node.split_feature));
      n = static_cast<std::uint32_t>(left ? node.left : node.right);
    }
  }
}

Result<Cache> build(const config::TrainingParams& params, const data::DMatrix& data, const model::BoostedModel& model,
                    double tolerance) try {
  Cache cache;
  cache.tolerance = tolerance;
  cache.cuts = KV_TRY(data::HistCuts::from_dmatrix(data, params.max_bin));
  KV_CHECK(check_cache_size(cache_bytes(model, cache.cuts.total_bins(), data.n_rows()), physical_memory()));
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(data, cache.cuts);
  cache.dense = index.dense;
  const auto loss = KV_TRY(params.loss(1));
  const data::MetaInfo meta = data.meta();
  std::vector<float> margins(data.n_rows(), model.base_score.at(0));
  std::vector<std::uint32_t> rows(data.n_rows());
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  // Each tree's pairs depend on the trees before it, so they come one tree
  // after the other; the node caches of a tree depend on its pairs only, so
  // the trees fill theirs side by side (each cell still takes its rows in
  // order). The pair lists leave room for a sixteenth more rows, so that
  // updates adding rows seldom move them (the room is not touched, so it
  // costs address space, not memory).
  const std::size_t trees = model.trees().size();
  const Cells cells(data);
  cache.trees.resize(trees);
  for (std::size_t t = 0; t < trees; ++t) {
    TreeCache& tc = cache.trees[t];
    tc.gradients.reserve(data.n_rows() + data.n_rows() / 16);
    tc.gradients.resize(data.n_rows());
    loss->gradient_info(margins, meta, tc.gradients);
    tc.nodes.resize(model.trees()[t].nodes.size());
    if (t + 1 == trees) break;
    // The margins as the trainer adds them (its prediction of each row), read
    // through the cheaper cell reader.
    const tree::RegTree& tree = model.trees()[t];
    pool::for_chunks(margins.size(), kRouteChunk, kParallelRows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r)
        margins[r] += tree.leaf_output(end_node(tree, 0, cells, r), cells.row(r));
    });
  }
  pool::for_chunks(trees, 1, 2, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      fill_subtree(model.trees()[t], 0, rows, cache.trees[t].gradients, index, data, cache.trees[t].nodes);
    }
  });
  return cache;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::training::online::cache
