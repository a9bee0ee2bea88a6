// The exact greedy tree builder: every feature's present values are sorted once
// per training run, and a tree grows level by level, one pass per direction over
// each sampled feature's sorted column serving every open node of the level.
// Every split point between two adjacent distinct values is scored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "gradient/grad_pair.hpp"
#include "tree/builder/leaves.hpp"
#include "tree/builder/settings.hpp"
#include "tree/regtree.hpp"
#include "tree/reuse.hpp"
#include "tree/sampler.hpp"

namespace kelvara::tree::builder::exact {

// The present cells of every feature, ordered by value ascending (equal values
// keep ascending row order). Column f owns positions offsets[f] .. offsets[f+1].
struct SortedColumns {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> rows;
  std::vector<float> values;
  std::uint64_t n_rows = 0;

  static SortedColumns from_dmatrix(const data::DMatrix& matrix);

  std::size_t n_cols() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// The grown tree and, when asked for, the rows of each of its leaves (entries
// ordered by their smallest row, rows ascending).
struct ExactTree {
  RegTree tree;
  std::vector<LeafRows> leaf_rows;
};

// Grows one tree. With reuse penalties it works on its own copy of the run's
// record, so splits of this tree are free for its later levels.
class ExactTreeBuilder {
 public:
  ExactTreeBuilder(BuilderConfig config, std::optional<ReuseSet> reuse)
      : config_(std::move(config)), reuse_(std::move(reuse)) {}

  // `gpair` holds one pair per data row; `subset` lists the tree's rows (each
  // below the data's row count). Reports no errors.
  ExactTree build_inner(const SortedColumns& columns, const data::DMatrix& matrix,
                        std::span<const GradPair> gpair, std::span<const std::uint32_t> subset,
                        ColumnSampler& sampler, bool want_leaf_rows);

  const std::optional<ReuseSet>& reuse() const { return reuse_; }

 private:
  BuilderConfig config_;
  std::optional<ReuseSet> reuse_;
};

}  // namespace kelvara::tree::builder::exact
