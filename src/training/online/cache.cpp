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
#include "pool/pool.hpp"
#include "training/margins.hpp"
#include "training/online/cells.hpp"

namespace kelvara::training::online::cache {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A histogram task covers this many features of one node, so that on dense
// data its bins of a row sit in one cache line.
constexpr std::size_t kFeatureBlock = 8;
// Below this many rows a level's routing stays on the calling thread.
constexpr std::size_t kParallelRows = 16384;
constexpr std::size_t kRouteChunk = 8192;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

bool routes_left(const tree::RegTree& tree, const tree::Node& node, const Cells& cells, std::uint32_t row) {
  return tree::RegTree::goes_left(tree.categories, node, cells(row, node.split_feature));
}

// Adds each row's pair to the cells of its bins in [lo, hi), rows in order.
template <class Id>
void add_bins(const Id* ids, const data::GHistIndex& index, std::span<const std::uint32_t> rows,
              std::span<const GradPair> gradients, std::uint64_t first_feature, std::uint64_t end_feature,
              std::span<tree::GradStats> hist) {
  const auto& ptrs = index.cuts.cut_ptrs;
  const std::uint32_t lo = ptrs[first_feature], hi = ptrs[end_feature];
  for (const std::uint32_t r : rows) {
    const GradPair& g = gradients[r];
    const std::uint64_t begin = index.row_ptr[r], end = index.row_ptr[r + 1];
    if (index.dense) {
      // Every row holds every feature, in feature order.
      for (std::uint64_t k = begin + first_feature; k < begin + end_feature; ++k) hist[ids[k]].add(g);
    } else {
      for (std::uint64_t k = begin; k < end; ++k) {
        const std::uint32_t b = ids[k];
        if (b >= lo && b < hi) hist[b].add(g);
      }
    }
  }
}

void add_bins(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const GradPair> gradients,
              std::uint64_t first_feature, std::uint64_t end_feature, std::span<tree::GradStats> hist) {
  std::visit([&](const auto& ids) { add_bins(ids.data(), index, rows, gradients, first_feature, end_feature, hist); },
             index.index.ids);
}

struct Pending {
  std::uint32_t node = 0;
  std::vector<std::uint32_t> rows;
};

}  // namespace

std::uint64_t cache_bytes(const model::BoostedModel& model, std::uint64_t total_bins, std::uint64_t rows) {
  std::uint64_t internal = 0;
  for (const tree::RegTree& tree : model.trees()) {
    for (const tree::Node& node : tree.nodes) internal += node.is_leaf() ? 0 : 1;
  }
  const std::uint64_t histograms = saturating_mul(saturating_mul(internal, total_bins), sizeof(tree::GradStats));
  const std::uint64_t gradients = saturating_mul(saturating_mul(model.trees().size(), rows), sizeof(GradPair));
  return saturating_add(histograms, gradients);
}

Status check_cache_size(std::uint64_t needed, std::uint64_t memory) {
  if (needed <= memory) return {};
  return fail(error::invalid_parameter(
      "mode", fmt::format("the approximate mode's update cache needs {} bytes, more than the {} bytes of this "
                          "machine's memory; use the exact mode (`OnlineParams::exact`)",
                          needed, memory)));
}

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return kMax;
  return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}

void fill_subtree(const tree::RegTree& tree, std::uint32_t start, std::span<const std::uint32_t> rows,
                  std::span<const GradPair> gradients, const data::GHistIndex& index, const data::DMatrix& matrix,
                  std::span<NodeCache> nodes) {
  const std::uint64_t total_bins = index.cuts.total_bins();
  const std::uint64_t blocks = pool::chunk_count(index.n_features, kFeatureBlock);
  const Cells cells(matrix);
  std::vector<Pending> level;
  level.push_back(Pending{start, std::vector<std::uint32_t>(rows.begin(), rows.end())});
  while (!level.empty()) {
    // Sums, and a histogram for every internal node that some row reaches.
    std::vector<std::size_t> splitting;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const Pending& p = level[i];
      NodeCache& cache = nodes[p.node];
      for (const std::uint32_t r : p.rows) cache.stats.add(gradients[r]);
      if (tree.nodes[p.node].is_leaf() || p.rows.empty()) continue;
      if (cache.histogram.empty()) cache.histogram.assign(total_bins, tree::GradStats{});
      splitting.push_back(i);
    }
    // One task per (node, block of features): a cell belongs to one feature, so
    // each cell still receives its rows in order.
    const std::size_t tasks = splitting.size() * blocks;
    std::size_t work = 0;
    for (const std::size_t i : splitting) work += level[i].rows.size();
    pool::for_chunks(tasks, 1, work >= kParallelRows ? 2 : tasks + 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        const Pending& p = level[splitting[t / blocks]];
        const std::uint64_t first = (t % blocks) * kFeatureBlock;
        const std::uint64_t last = std::min<std::uint64_t>(first + kFeatureBlock, index.n_features);
        add_bins(index, p.rows, gradients, first, last, nodes[p.node].histogram);
      }
    });
    // The rows of each split go to its children, in order.
    std::vector<Pending> next;
    for (const std::size_t i : splitting) {
      const Pending& p = level[i];
      const tree::Node& node = tree.nodes[p.node];
      std::vector<std::uint8_t> left(p.rows.size());
      pool::for_chunks(p.rows.size(), kRouteChunk, kParallelRows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) left[k] = routes_left(tree, node, cells, p.rows[k]) ? 1 : 0;
      });
      const std::size_t n_left = static_cast<std::size_t>(std::count(left.begin(), left.end(), 1));
      Pending l{static_cast<std::uint32_t>(node.left), {}}, r{static_cast<std::uint32_t>(node.right), {}};
      l.rows.reserve(n_left);
      r.rows.reserve(p.rows.size() - n_left);
      for (std::size_t k = 0; k < p.rows.size(); ++k) (left[k] ? l.rows : r.rows).push_back(p.rows[k]);
      next.push_back(std::move(l));
      next.push_back(std::move(r));
    }
    level = std::move(next);
  }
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
      n = static_cast<std::uint32_t>(routes_left(tree, node, cells, r) ? node.left : node.right);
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
  cache.trees.resize(trees);
  for (std::size_t t = 0; t < trees; ++t) {
    TreeCache& tc = cache.trees[t];
    tc.gradients.reserve(data.n_rows() + data.n_rows() / 16);
    tc.gradients.resize(data.n_rows());
    loss->gradient_info(margins, meta, tc.gradients);
    tc.nodes.resize(model.trees()[t].nodes.size());
    if (t + 1 < trees) add_tree_margins(model.trees()[t], data, margins, 1, false, 0);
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
