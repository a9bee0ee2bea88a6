// What the approximate mode keeps between updates: the training data's fixed
// cuts and, per tree, the gradient pair every row had when the tree was grown
// and per node the sums of the rows reaching it, with a histogram over all
// global bins at internal nodes. An update changes these by the rows it adds
// and deletes instead of recomputing them.
//
//   Cache ─ cuts (fixed for the life of the online model)
//         └ trees[t] ─ gradients[row]            8 B per row
//                    └ nodes[n] ─ stats          (G, H) of the rows at n
//                               └ histogram[bin] 16 B per global bin, internal nodes only
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist_index.hpp"
#include "data/quantile.hpp"
#include "error/error.hpp"
#include "gradient/grad_pair.hpp"
#include "model/model.hpp"
#include "tree/gain.hpp"
#include "tree/regtree.hpp"

namespace kelvara::training::online::cache {

struct NodeCache {
  std::vector<tree::GradStats> histogram;  // empty, or one cell per global bin
  tree::GradStats stats;
};

struct TreeCache {
  std::vector<NodeCache> nodes;       // indexed like the tree's nodes
  std::vector<GradPair> gradients;    // one per training row, at the margins before this tree
};

struct Cache {
  data::HistCuts cuts;
  std::vector<TreeCache> trees;
  double tolerance = 1.0;
  bool dense = false;  // the training rows had no missing cell
};

// The bytes a cache needs at most: internal nodes x total bins x 16 plus
// trees x rows x 8, saturating at the largest 64-bit value.
std::uint64_t cache_bytes(const model::BoostedModel& model, std::uint64_t total_bins, std::uint64_t rows);

// Refuses, as an error for `mode`, a cache larger than `memory` bytes.
Status check_cache_size(std::uint64_t needed, std::uint64_t memory);

// The machine's physical memory in bytes (the largest 64-bit value when the
// system does not tell).
std::uint64_t physical_memory();

// Builds the cache of `model` trained on `data` in the calling pool; the
// model's checks have passed.
Result<Cache> build(const config::TrainingParams& params, const data::DMatrix& data, const model::BoostedModel& model,
                    double tolerance);

// Adds each row's pair to every node below and at `start` that the row reaches
// (raw values route it), and to the histogram cells of its bins at internal
// nodes, allocating a histogram at its node's first row. Each cell and sum
// receives its rows in the order of `rows`, whatever the pool, so the result
// is the per-row walk's bit for bit.
void fill_subtree(const tree::RegTree& tree, std::uint32_t start, std::span<const std::uint32_t> rows,
                  std::span<const GradPair> gradients, const data::GHistIndex& index, const data::DMatrix& matrix,
                  std::span<NodeCache> nodes);

// The same one row at a time down its path: the reference of fill_subtree.
void fill_subtree_by_rows(const tree::RegTree& tree, std::uint32_t start, std::span<const std::uint32_t> rows,
                          std::span<const GradPair> gradients, const data::GHistIndex& index,
                          const data::DMatrix& matrix, std::span<NodeCache> nodes);

}  // namespace kelvara::training::online::cache
